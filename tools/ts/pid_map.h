// What every PID of a stream carried in the packets read: how many, how
// many scrambled with either key, how often its continuity_counter broke;
// and the stream's own time by its PCR, which gives the bitrates.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/ts/continuity.h"
#include "tools/ts/packet_reader.h"

namespace zuvi::ts {

// The stream's own time, from the PCRs of the first PID that carries one.
struct StreamClock {
    int pid = -1;
    uint64_t last = 0;
    uint64_t elapsed = 0;  // 90 kHz, jumps and steps back left out
    // Packets read (from 0) up to the first PCR and up to the last one.
    uint64_t first_packet = 0;
    uint64_t last_packet = 0;
    // `index`: the packet's place among those read.
    void Note(const Packet& packet, uint64_t index);
};

struct PidCount {
    uint64_t packets = 0;
    uint64_t even = 0;  // with a payload scrambled under the even key (10)
    uint64_t odd = 0;   // and under the odd key (11)
    uint64_t continuity_errors = 0;
};

class PidCounter {
public:
    PidCounter();

    void Count(const Packet& packet);

    const PidCount& Of(uint16_t pid) const { return counts_[pid]; }
    uint64_t packets() const { return packets_; }
    const StreamClock& clock() const { return clock_; }
    // Bits a second of the whole stream in 188-byte packets, from the packets
    // between its first and last PCR and the time between them; none without
    // two PCRs apart.
    std::optional<uint64_t> StreamBitrate() const;
    // A PID's share of that, by its share of the packets.
    std::optional<uint64_t> Bitrate(uint16_t pid) const;

private:
    std::vector<PidCount> counts_;
    std::vector<ContinuityCheck> continuity_;
    StreamClock clock_;
    uint64_t packets_ = 0;
};

}  // namespace zuvi::ts
