/*
 * Collects the fields a test names and lays them over a record filled with one byte value. The
 * setters only store and return the builder, so they chain in any order. build() does the writing
 * and leaves the builder as it was, so it can be called again.
 */
#include "testkit/service_record_builder.h"

#include <cstring>

namespace testkit {

namespace {

void putLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

ServiceCookie cookiePattern(uint8_t seed) {
    ServiceCookie cookie;
    // Wraps past 0xFF: seed 0xFE gives 0xFE, 0xFF, 0x00 and so on.
    for (size_t i = 0; i < sizeof cookie.Bytes; ++i)
        cookie.Bytes[i] = static_cast<uint8_t>(seed + i);
    return cookie;
}

ServiceRecordBuilder& ServiceRecordBuilder::programNumber(uint16_t value) {
    programNumber_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::pmtPid(uint16_t value) {
    pmtPid_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::primaryPid(uint16_t value) {
    primaryPid_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::trackPid(int index, uint16_t pid) {
    // An index outside 0 to 127 is dropped silently; one named twice keeps its later PID.
    if (index >= 0 && index <= 127) trackPids_[index] = pid;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::selectedTrack(int8_t index) {
    selectedTrack_ = index;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::cookie(const ServiceCookie& value) {
    cookie_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::fill(uint8_t value) {
    fill_ = value;
    return *this;
}

ServiceRecord ServiceRecordBuilder::build() const {
    ServiceRecord record;
    std::memset(&record, fill_, sizeof record);
    record.ProgramNumber = programNumber_;
    record.PrimaryPid = primaryPid_;
    record.PmtPid = pmtPid_;
    record.SelectedTrack = selectedTrack_;
    record.Cookie = cookie_;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    // Goes through raw bytes, as an index past the declared table has no array element to assign.
    for (const auto& [index, pid] : trackPids_) putLe16(bytes + ServiceTrackPidOffset(index), pid);
    return record;
}

}  // namespace testkit
