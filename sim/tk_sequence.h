// One order for everything the kit records: card commands, host calls and
// the final release of a COM reference, so a test can compare across them.
#pragma once

#include <atomic>
#include <cstdint>

namespace testkit {

inline uint64_t tkNextSequence() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace testkit
