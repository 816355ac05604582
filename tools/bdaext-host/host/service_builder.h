// The ServiceRecord a host hands to SetService, built from the PMT of the
// program it tunes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/bda_ext_records.h"
#include "tools/ts/tables.h"

namespace zuvi::host {

constexpr size_t kServiceTrackSlots = sizeof(ServiceRecord::Tracks) / sizeof(ServiceTrack);
// PrimaryPid of a program without streams: the null packet PID, which no
// stream entry carries.
constexpr uint16_t kNoStreamPid = 0x1FFF;

struct AudioTrack {
    uint16_t pid = 0;
    uint8_t stream_type = 0;
    std::string language;  // empty without an ISO 639 language descriptor
};

// The program's audio streams in PMT order.
std::vector<AudioTrack> AudioTracks(const ts::Pmt& pmt);

// "SVC" and the program number in decimal, zero padded to 13 bytes.
ServiceCookie MakeServiceCookie(uint16_t program_number);

struct HostService {
    ServiceRecord record{};
    std::vector<AudioTrack> tracks;  // the ones in record.Tracks, in order
    size_t tracks_left_out = 0;      // audio streams beyond the record's slots
};

// `track`: no value selects the first audio track when there is one; a
// negative value selects none; otherwise the index of an existing track.
// Every byte of the record that is not one of its fields here is zero.
bool BuildService(const ts::Pmt& pmt, uint16_t pmt_pid, std::optional<int> track, HostService& out,
                  std::string& error);

}  // namespace zuvi::host
