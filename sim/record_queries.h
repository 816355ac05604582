// The queries the kit's recordings answer (host calls by entry, card
// commands by code), on a copy or under the recorder's own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace testkit {

template <class Record, class Key>
std::vector<Record> recordsWith(const std::vector<Record>& records, Key Record::*key,
                                const std::type_identity_t<Key>& value) {
    std::vector<Record> found;
    for (const Record& record : records) {
        if (record.*key == value) found.push_back(record);
    }
    return found;
}

template <class Record, class Key>
size_t countWith(const std::vector<Record>& records, Key Record::*key,
                 const std::type_identity_t<Key>& value) {
    size_t n = 0;
    for (const Record& record : records) n += record.*key == value ? 1 : 0;
    return n;
}

template <class Record, class Key>
std::optional<Record> lastWith(const std::vector<Record>& records, Key Record::*key,
                               const std::type_identity_t<Key>& value) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if ((*it).*key == value) return *it;
    }
    return std::nullopt;
}

}  // namespace testkit
