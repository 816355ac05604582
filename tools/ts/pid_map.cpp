/*
 * Keeps totals for each PID as packets are counted, and derives bitrates from them. Count passes
 * each packet to the stream clock, which adds up time from the PCRs of one PID; StreamBitrate
 * divides the packets between the first and last PCR by that time. Packets must come in stream
 * order, since both the clock and the continuity check compare a packet with earlier ones.
 */
#include "tools/ts/pid_map.h"

namespace zuvi::ts {

void StreamClock::Note(const Packet& packet, uint64_t index) {
    const std::optional<uint64_t> pcr = packet.PcrBase();
    if (!pcr) return;
    if (pid < 0) {
        pid = packet.pid;
        first_packet = index;
    } else if (packet.pid != pid) {
        return;
    } else {
        // A PCR comes at least every 100 ms: a step of more than a second
        // (or back) is a discontinuity, not time.
        constexpr uint64_t kWrap = uint64_t{1} << 33, kMaxStep = 90000;
        // PcrBase has 33 bits and wraps: from 2^33 - 1000 to 2000 is a step of 3000. A step back
        // by 1 becomes 2^33 - 1 and is left out.
        const uint64_t step = (*pcr + kWrap - last) % kWrap;
        if (step <= kMaxStep) elapsed += step;
    }
    last = *pcr;
    last_packet = index;
}

PidCounter::PidCounter() : counts_(kMaxPid + 1), continuity_(kMaxPid + 1) {}

void PidCounter::Count(const Packet& packet) {
    PidCount& count = counts_[packet.pid];
    ++count.packets;
    if (packet.HasPayload() && packet.scrambling_control == 2) ++count.even;
    if (packet.HasPayload() && packet.scrambling_control == 3) ++count.odd;
    // Null packets have no counter worth checking.
    if (packet.pid != kNullPid) {
        const Continuity c = continuity_[packet.pid].Take(packet);
        if (c == Continuity::Skipped || c == Continuity::RepeatedAgain) ++count.continuity_errors;
    }
    clock_.Note(packet, packets_);
    ++packets_;
}

std::optional<uint64_t> PidCounter::StreamBitrate() const {
    if (clock_.elapsed == 0) return std::nullopt;
    constexpr uint64_t kBitsPerPacket = kPacketSize * 8, kHz = 90000;
    // 1000 packets over 9000 ticks (0.1 s) give 1000 * 1504 * 90000 / 9000 = 15040000 bits a
    // second.
    return (clock_.last_packet - clock_.first_packet) * kBitsPerPacket * kHz / clock_.elapsed;
}

std::optional<uint64_t> PidCounter::Bitrate(uint16_t pid) const {
    const std::optional<uint64_t> all = StreamBitrate();
    if (!all || packets_ == 0) return std::nullopt;
    return *all * counts_[pid].packets / packets_;
}

}  // namespace zuvi::ts
