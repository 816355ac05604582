#include "tools/ts/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "psi/crc32_mpeg2.h"

namespace zuvi::ts {
namespace {

// Large enough that compaction (moving the unread rest to the front) is rare.
constexpr size_t kBufferSize = 64 * 1024;

std::string Num(uint64_t value) { return std::to_string(value); }

std::string Hex2(unsigned value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    text += kDigits[(value >> 4) & 0x0F];
    text += kDigits[value & 0x0F];
    return text;
}

constexpr const char* kLost = ": section in progress dropped";

size_t MaxSectionSize(uint8_t table_id) {
    return table_id < 0x40 ? kMaxPsiSectionSize : kMaxPrivateSectionSize;
}

size_t SectionLengthField(const std::vector<uint8_t>& s) {
    return (static_cast<size_t>(s[1] & 0x0F) << 8) | s[2];
}

void DropSection(std::vector<uint8_t>& section, bool& in_section) {
    section.clear();
    in_section = false;
}

}  // namespace

const char* EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::Resync:
            return "resync";
        case EventKind::TrailingBytes:
            return "trailing-bytes";
        case EventKind::ReadError:
            return "read-error";
        case EventKind::TransportError:
            return "transport-error";
        case EventKind::BadAdaptationField:
            return "bad-adaptation-field";
        case EventKind::Discontinuity:
            return "discontinuity";
        case EventKind::BadPointerField:
            return "bad-pointer-field";
        case EventKind::SectionTooLong:
            return "section-too-long";
        case EventKind::SectionTooShort:
            return "section-too-short";
        case EventKind::SectionIncomplete:
            return "section-incomplete";
        case EventKind::CrcError:
            return "crc-error";
        case EventKind::BadSection:
            return "bad-section";
        case EventKind::DuplicateProgram:
            return "duplicate-program";
        case EventKind::BadPmtPid:
            return "bad-pmt-pid";
    }
    return "unknown";
}

size_t MemorySource::Read(uint8_t* dst, size_t size) {
    const size_t n = std::min(size, data_.size() - pos_);
    if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

FileSource::~FileSource() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FileSource::Open(const std::string& path, std::string& error) {
    if (file_ != nullptr) std::fclose(file_);
    failed_ = false;
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = "cannot open " + path;
        return false;
    }
    return true;
}

size_t FileSource::Read(uint8_t* dst, size_t size) {
    if (file_ == nullptr) return 0;
    const size_t n = std::fread(dst, 1, size, file_);
    if (n == 0 && std::ferror(file_) != 0) failed_ = true;
    return n;
}

std::span<const uint8_t> Packet::AdaptationField() const {
    if (!HasAdaptationField()) return {};
    return std::span<const uint8_t>(bytes).subspan(5, adaptation_length);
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
    if (pos_ + need > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + pos_, Available());
        buf_offset_ += pos_;
        end_ -= pos_;
        pos_ = 0;
    }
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
                       "no packet alignment in the last " + Num(skipped) + " bytes");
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
        Report(EventKind::Resync, start, -1, skipped,
               "lost sync: skipped " + Num(skipped) + " bytes");
        skipped_ += skipped;
    }
    return true;
}

bool PacketReader::Next(Packet& packet) {
    for (;;) {
        if (!Fill(1)) return false;
        // Until a packet size is known every start is a search; after that
        // only a missing sync byte where the next packet belongs is.
        if ((stride_ == 0 || buf_[pos_] != kSyncByte) && !Resynchronise()) return false;
        if (!Fill(kPacketSize)) {
            const uint64_t left = Available();
            Report(EventKind::TrailingBytes, buf_offset_ + pos_, -1, left,
                   "data ends " + Num(left) + " bytes into a packet");
            skipped_ += left;
            pos_ = end_;
            return false;
        }
        // The next packet should start right after this one. If it does not,
        // and an aligned packet starts inside this one instead, bytes of this
        // packet were lost: skip to that one rather than deliver a mixture.
        Fill(stride_ * (kLockPackets + 2));
        if (!AlignedAt(pos_, 1, stride_)) {
            size_t cut = 0;
            for (size_t k = 1; k < stride_ && cut == 0; ++k) {
                if (AlignedAt(pos_ + k, kConfirmCut, stride_)) cut = k;
            }
            if (cut != 0) {
                Report(EventKind::Resync, buf_offset_ + pos_, -1, cut,
                       "packet cut short: skipped " + Num(cut) + " bytes");
                skipped_ += cut;
                pos_ += cut;
                continue;
            }
        }
        if (!locked_ && AlignedAt(pos_, kLockPackets - 1, stride_)) locked_ = true;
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

SectionDemux::SectionDemux(SectionHandler sections, EventSink events)
    : sections_(std::move(sections)), events_(std::move(events)) {}

void SectionDemux::AddPid(uint16_t pid) {
    auto it = pids_.find(pid);
    if (it == pids_.end()) {
        pids_[pid].generation = next_generation_++;
    } else if (it->second.generation == 0) {
        // Removed during its own delivery and asked for again: start afresh.
        it->second = PidState{};
        it->second.generation = next_generation_++;
    }
}

void SectionDemux::RemovePid(uint16_t pid) {
    auto it = pids_.find(pid);
    if (it == pids_.end()) return;
    // The state of the PID being delivered is still in use up the stack.
    if (static_cast<int>(pid) == delivering_pid_) {
        it->second.generation = 0;
    } else {
        pids_.erase(it);
    }
}

bool SectionDemux::HasPid(uint16_t pid) const {
    auto it = pids_.find(pid);
    return it != pids_.end() && it->second.generation != 0;
}

bool SectionDemux::StillWanted(uint16_t pid, uint64_t generation) const {
    auto it = pids_.find(pid);
    return it != pids_.end() && it->second.generation == generation;
}

void SectionDemux::Report(EventKind kind, const Packet& packet, std::string message) {
    if (events_) events_(Event{kind, packet.offset, packet.pid, 0, std::move(message)});
}

void SectionDemux::Feed(const Packet& packet) {
    auto it = pids_.find(packet.pid);
    if (it == pids_.end() || it->second.generation == 0) return;
    Assemble(packet.pid, it->second, packet);
    auto after = pids_.find(packet.pid);
    if (after != pids_.end() && after->second.generation == 0) pids_.erase(after);
}

bool SectionDemux::Assemble(uint16_t pid, PidState& st, const Packet& packet) {
    // The counter only advances with a payload.
    if (!packet.HasPayload()) return true;
    const uint8_t cc = packet.continuity_counter;
    if (st.have_cc) {
        const uint8_t expected = static_cast<uint8_t>((st.last_cc + 1) & 0x0F);
        if (cc == st.last_cc && !packet.discontinuity_indicator) {
            // One repetition of a packet is allowed and carries nothing new.
            if (!st.duplicate_seen) {
                st.duplicate_seen = true;
                return true;
            }
            Report(EventKind::Discontinuity, packet,
                   "continuity_counter " + Num(cc) + " repeated more than once" +
                       (st.in_section ? kLost : ""));
            DropSection(st.section, st.in_section);
            return true;
        }
        if (cc != expected) {
            if (!packet.discontinuity_indicator) {
                Report(EventKind::Discontinuity, packet,
                       "continuity_counter " + Num(cc) + " after " + Num(st.last_cc) +
                           (st.in_section ? kLost : ""));
            }
            DropSection(st.section, st.in_section);
        }
    }
    st.have_cc = true;
    st.last_cc = cc;
    st.duplicate_seen = false;

    const std::span<const uint8_t> payload = packet.Payload();
    if (payload.empty()) return true;
    if (!packet.payload_unit_start) {
        if (!st.in_section) return true;
        return Consume(pid, st, packet, payload, false);
    }
    const size_t pointer = payload[0];
    if (1 + pointer > payload.size()) {
        Report(EventKind::BadPointerField, packet,
               "pointer_field " + Num(pointer) + " points past the " + Num(payload.size() - 1) +
                   " bytes after it");
        DropSection(st.section, st.in_section);
        return true;
    }
    if (st.in_section) {
        if (!Consume(pid, st, packet, payload.subspan(1, pointer), false)) return false;
        if (st.in_section) {
            Report(
                EventKind::SectionIncomplete, packet,
                "section cut short by a new unit start after " + Num(st.section.size()) + " bytes");
            DropSection(st.section, st.in_section);
        }
    }
    return Consume(pid, st, packet, payload.subspan(1 + pointer), true);
}

// Adds data to the section in progress. Where may_start is set (the part of a
// unit-start packet from the pointer on) new sections may begin, one after
// another, until 0xFF stuffing.
bool SectionDemux::Consume(uint16_t pid, PidState& st, const Packet& packet,
                           std::span<const uint8_t> data, bool may_start) {
    size_t i = 0;
    while (i < data.size()) {
        if (!st.in_section) {
            if (!may_start || data[i] == 0xFF) return true;
            st.in_section = true;
            st.section.clear();
        }
        std::vector<uint8_t>& s = st.section;
        if (s.size() < 3) {
            const size_t take = std::min(3 - s.size(), data.size() - i);
            s.insert(s.end(), data.begin() + static_cast<ptrdiff_t>(i),
                     data.begin() + static_cast<ptrdiff_t>(i + take));
            i += take;
            if (s.size() < 3) return true;
            const size_t total = 3 + SectionLengthField(s);
            if (total > MaxSectionSize(s[0])) {
                Report(EventKind::SectionTooLong, packet,
                       "table_id " + Hex2(s[0]) + ": section of " + Num(total) + " bytes exceeds " +
                           Num(MaxSectionSize(s[0])));
                // Where the next section starts is unknown until the next unit start.
                DropSection(st.section, st.in_section);
                return true;
            }
            if ((s[1] & 0x80) != 0 && total < 12) {
                Report(EventKind::SectionTooShort, packet,
                       "table_id " + Hex2(s[0]) + ": section_length " + Num(total - 3) +
                           " is too short for its header and CRC_32");
                DropSection(st.section, st.in_section);
                return true;
            }
        }
        const size_t total = 3 + SectionLengthField(s);
        const size_t take = std::min(total - s.size(), data.size() - i);
        s.insert(s.end(), data.begin() + static_cast<ptrdiff_t>(i),
                 data.begin() + static_cast<ptrdiff_t>(i + take));
        i += take;
        if (s.size() == total && !Complete(pid, st, packet)) return false;
    }
    return true;
}

bool SectionDemux::Complete(uint16_t pid, PidState& st, const Packet& packet) {
    const bool long_form = (st.section[1] & 0x80) != 0;
    if (long_form && psi::Crc32Mpeg2(st.section) != 0) {
        Report(EventKind::CrcError, packet,
               "table_id " + Hex2(st.section[0]) + ": CRC_32 mismatch in a section of " +
                   Num(st.section.size()) + " bytes: dropped");
        DropSection(st.section, st.in_section);
        return true;
    }
    // Handed over in a buffer of its own: the handler may reset this state.
    delivery_.swap(st.section);
    DropSection(st.section, st.in_section);
    const uint64_t generation = st.generation;
    delivering_pid_ = pid;
    sections_(pid, delivery_);
    delivering_pid_ = -1;
    return StillWanted(pid, generation);
}

}  // namespace zuvi::ts
