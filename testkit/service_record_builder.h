// Service records as a host hands them to SetService, with every byte the
// test does not name filled, so tests state only the fields they are about.
#pragma once

#include <cstdint>
#include <map>

#include "include/bda_ext_records.h"

namespace testkit {

// Ids the recording's cookies are told apart by: seed, seed + 1, ...
ServiceCookie cookiePattern(uint8_t seed);

class ServiceRecordBuilder {
public:
    ServiceRecordBuilder& programNumber(uint16_t value);
    ServiceRecordBuilder& pmtPid(uint16_t value);
    ServiceRecordBuilder& primaryPid(uint16_t value);
    // Any index from 0 to 127: entries past the declared table lie in the
    // bytes after it and are written there, last of all.
    ServiceRecordBuilder& trackPid(int index, uint16_t pid);
    // Default -1: no track selected.
    ServiceRecordBuilder& selectedTrack(int8_t index);
    ServiceRecordBuilder& cookie(const ServiceCookie& value);
    // Every byte no other setter writes (default 0).
    ServiceRecordBuilder& fill(uint8_t value);
    ServiceRecord build() const;

private:
    uint16_t programNumber_ = 0;
    uint16_t pmtPid_ = 0;
    uint16_t primaryPid_ = 0;
    std::map<int, uint16_t> trackPids_;
    int8_t selectedTrack_ = -1;
    ServiceCookie cookie_{};
    uint8_t fill_ = 0;
};

}  // namespace testkit
