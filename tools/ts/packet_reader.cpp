#include "tools/ts/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zuvi::ts {
namespace {

// Large enough that compaction (moving the unread rest to the front) is rare.
constexpr size_t kBufferSize = 64 * 1024;

std::string Num(uint64_t value) { return std::to_string(value); }

}  // namespace

std::span<const uint8_t> Packet::AdaptationField() const {
    if (!HasAdaptationField()) return {};
    return std::span<const uint8_t>(bytes).subspan(5, adaptation_length);
}

std::optional<uint64_t> Packet::PcrBase() const {
    const std::span<const uint8_t> field = AdaptationField();
    if (field.size() < 7 || (field[0] & 0x10) == 0) return std::nullopt;
    return static_cast<uint64_t>(field[1]) << 25 | static_cast<uint64_t>(field[2]) << 17 |
           static_cast<uint64_t>(field[3]) << 9 | static_cast<uint64_t>(field[4]) << 1 |
           static_cast<uint64_t>(field[5] >> 7);
}

std::span<const uint8_t> Packet::Payload() const {
    if (!HasPayload()) return {};
    return std::span<const uint8_t>(bytes).subspan(payload_offset);
}

PacketReader::PacketReader(ByteSource& source, EventSink events)
    : source_(source), events_(std::move(events)), buf_(kBufferSize) {}

void PacketReader::Report(EventKind kind, uint64_t offset, int pid, uint64_t count,
                          std::string message) {
    if (events_) events_(Event{kind, offset, pid, count, std::move(message)});
}

// Makes `need` bytes from pos_ available if the source still has them;
// returns whether it could.
bool PacketReader::Fill(size_t need) {
    if (Available() >= need) return true;
    Compact(need);
    while (!eof_ && Available() < need) {
        const size_t n = source_.Read(buf_.data() + end_, buf_.size() - end_);
        if (n == 0) {
            eof_ = true;
            if (source_.Failed()) {
                Report(EventKind::ReadError, buf_offset_ + end_, -1, 0,
                       "reading the stream failed; treating it as its end");
            }
        }
        end_ += n;
    }
    return Available() >= need;
}

void PacketReader::Compact(size_t need) {
    if (pos_ + need <= buf_.size()) return;
    std::memmove(buf_.data(), buf_.data() + pos_, Available());
    buf_offset_ += pos_;
    end_ -= pos_;
    pos_ = 0;
}

void PacketReader::FillNow(size_t need) {
    if (eof_ || Available() >= need) return;
    Compact(need);
    end_ += source_.ReadNow(buf_.data() + end_, buf_.size() - end_);
}

// Whether the packet at pos is followed by `following` sync bytes at
// `stride` steps (the caller has filled the buffer that far). Data that ends
// exactly where a packet would start confirms it too, and so does data that
// ends inside a following packet that did start with a sync byte; a
// candidate that is itself cut by the end of the data is no packet.
bool PacketReader::AlignedAt(size_t pos, int following, size_t stride) const {
    return RunAt(pos, following, stride) == following;
}

int PacketReader::RunAt(size_t pos, int most, size_t stride) const {
    if (pos >= end_ || buf_[pos] != kSyncByte) return -1;
    for (int k = 1; k <= most; ++k) {
        const size_t at = pos + stride * static_cast<size_t>(k);
        if (at == end_) return most;
        if (at > end_) return k > 1 ? most : -1;
        if (buf_[at] != kSyncByte) return k - 1;
    }
    return most;
}

bool PacketReader::SyncRunAt(size_t pos, int following) const {
    for (int k = 1; k <= following; ++k) {
        const size_t at = pos + stride_ * static_cast<size_t>(k);
        if (at >= end_ || buf_[at] != kSyncByte) return false;
    }
    return true;
}

size_t PacketReader::StrideAt(size_t pos) const {
    if (locked_) return AlignedAt(pos, kConfirmResync, stride_) ? stride_ : 0;
    size_t best = 0;
    int best_run = kConfirmResync - 1;
    for (const size_t stride : kPacketSizes) {
        const int run = RunAt(pos, kLockPackets - 1, stride);
        if (run > best_run) {
            best = stride;
            best_run = run;
        }
    }
    // A stream is taken to start on a packet, even one whose next is damaged.
    if (best == 0 && buf_offset_ + pos == 0 && buf_[pos] == kSyncByte) best = kPacketSize;
    return best;
}

bool PacketReader::Resynchronise() {
    const uint64_t start = buf_offset_ + pos_;
    uint64_t skipped = 0;
    for (;;) {
        Fill(kPacketSizes[2] * kLockPackets + 1);
        if (Available() == 0) {
            if (skipped > 0) {
                Report(EventKind::TrailingBytes, start, -1, skipped,
                       "no packet alignment in the last " + ByteCount(skipped));
                skipped_ += skipped;
            }
            return false;
        }
        if (const size_t stride = StrideAt(pos_); stride != 0) {
            stride_ = stride;
            break;
        }
        if (!locked_ && skipped_ + skipped >= kLockSearchBytes) {
            gave_up_ = true;
            skipped_ += skipped;
            return false;
        }
        ++pos_;
        ++skipped;
    }
    // The time code before the first packet of a 192-byte stream is no loss.
    const bool time_code = start == 0 && delivered_ == 0 && skipped == stride_ - kPacketSize;
    if (skipped > 0 && !time_code) {
        // Sync can only be lost once it was there.
        Report(EventKind::Resync, start, -1, skipped,
               delivered_ == 0 ? "no sync at the start: skipped " + ByteCount(skipped) +
                                     " before the first packet"
                               : "lost sync: skipped " + ByteCount(skipped));
        skipped_ += skipped;
    }
    return true;
}

bool PacketReader::Next(Packet& packet) {
    for (;;) {
        if (Available() == 0 && !Fill(1)) return false;
        // Until a packet size is known every start is a search; after that
        // only a missing sync byte where the next packet belongs is.
        if ((stride_ == 0 || buf_[pos_] != kSyncByte) && !Resynchronise()) return false;
        if (Available() < kPacketSize && !Fill(kPacketSize)) {
            const uint64_t left = Available();
            Report(EventKind::TrailingBytes, buf_offset_ + pos_, -1, left,
                   "data ends " + ByteCount(left) + " into a packet");
            skipped_ += left;
            pos_ = end_;
            return false;
        }
        // The next packet should start right after this one. If it does not,
        // and an aligned packet starts inside this one instead, bytes of this
        // packet were lost: skip to that one rather than deliver a mixture.
        // Once locked, a packet whose successor's sync byte is in (or whose
        // end is where the data pauses) goes on without waiting for more: a
        // live input that pauses holds nothing back. A fault is judged on
        // all the packets it takes.
        const size_t judged = stride_ * (kLockPackets + 2);
        if (locked_) {
            if (Available() <= stride_) FillNow(stride_ + 1);
        } else {
            Fill(judged);
        }
        // The common case at a glance: the next sync byte where it belongs.
        const bool next_in_sight = Available() > stride_ && buf_[pos_ + stride_] == kSyncByte;
        if (!next_in_sight && !AlignedAt(pos_, 1, stride_) && Available() < judged) Fill(judged);
        if (!next_in_sight && !AlignedAt(pos_, 1, stride_)) {
            size_t cut = 0;
            for (size_t k = 1; k < stride_ && cut == 0; ++k) {
                if (AlignedAt(pos_ + k, kConfirmCut, stride_)) cut = k;
            }
            if (cut != 0) {
                Report(EventKind::Resync, buf_offset_ + pos_, -1, cut,
                       "packet cut short: skipped " + ByteCount(cut));
                skipped_ += cut;
                pos_ += cut;
                continue;
            }
        }
        if (!locked_ && SyncRunAt(pos_, kLockPackets - 1)) locked_ = true;
        const bool intact = Parse(packet);
        // The parity after a 204-byte packet may be missing at the very end.
        pos_ += std::min(stride_, Available());
        if (intact) {
            ++delivered_;
            return true;
        }
    }
}

bool PacketReader::Parse(Packet& packet) {
    const uint8_t* b = buf_.data() + pos_;
    std::memcpy(packet.bytes.data(), b, kPacketSize);
    packet.offset = buf_offset_ + pos_;
    packet.pid = static_cast<uint16_t>(((b[1] & 0x1F) << 8) | b[2]);
    packet.payload_unit_start = (b[1] & 0x40) != 0;
    packet.transport_priority = (b[1] & 0x20) != 0;
    packet.scrambling_control = static_cast<uint8_t>(b[3] >> 6);
    packet.adaptation_field_control = static_cast<uint8_t>((b[3] >> 4) & 3);
    packet.continuity_counter = static_cast<uint8_t>(b[3] & 0x0F);
    packet.discontinuity_indicator = false;
    packet.random_access_indicator = false;
    packet.adaptation_length = 0;
    packet.payload_offset = 4;

    if ((b[1] & 0x80) != 0) {
        Report(EventKind::TransportError, packet.offset, packet.pid, 0,
               "transport_error_indicator set: packet dropped");
        return false;
    }
    if (packet.adaptation_field_control == 0) {
        Report(EventKind::BadAdaptationField, packet.offset, packet.pid, 0,
               "adaptation_field_control 00 is reserved: packet dropped");
        return false;
    }
    if (packet.HasAdaptationField()) {
        // With a payload at least one payload byte must remain.
        const unsigned max = packet.HasPayload() ? 182 : 183;
        const unsigned length = b[4];
        if (length > max) {
            Report(EventKind::BadAdaptationField, packet.offset, packet.pid, 0,
                   "adaptation_field_length " + Num(length) + " exceeds " + Num(max) +
                       ": packet dropped");
            return false;
        }
        packet.adaptation_length = static_cast<uint8_t>(length);
        if (length > 0) {
            packet.discontinuity_indicator = (b[5] & 0x80) != 0;
            packet.random_access_indicator = (b[5] & 0x40) != 0;
        }
        packet.payload_offset = static_cast<uint8_t>(5 + length);
    }
    if (!packet.HasPayload()) packet.payload_offset = kPacketSize;
    return true;
}

}  // namespace zuvi::ts
