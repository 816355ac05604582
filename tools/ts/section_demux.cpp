#include "tools/ts/section_demux.h"

#include <string>
#include <utility>

#include "psi/crc32_mpeg2.h"

namespace zuvi::ts {
namespace {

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

SectionDemux::SectionDemux(SectionHandler sections, EventSink events)
    : sections_(std::move(sections)), events_(std::move(events)) {}

void SectionDemux::AddPid(uint16_t pid) {
    auto it = pids_.find(pid);
    if (it == pids_.end()) {
        pids_[pid].generation = next_generation_++;
        held_.set(pid);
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
        held_.reset(pid);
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
    if (!held_.test(packet.pid)) return;
    auto it = pids_.find(packet.pid);
    if (it == pids_.end() || it->second.generation == 0) return;
    Assemble(packet.pid, it->second, packet);
    auto after = pids_.find(packet.pid);
    if (after != pids_.end() && after->second.generation == 0) {
        pids_.erase(after);
        held_.reset(packet.pid);
    }
}

void SectionDemux::EndOfData(int only) {
    for (auto& [pid, st] : pids_) {
        if (!st.in_section || (only >= 0 && pid != only)) continue;
        const size_t total = st.section.size() < 3 ? 0 : 3 + SectionLengthField(st.section);
        if (events_) {
            events_(Event{EventKind::SectionIncomplete, st.last_offset, pid, 0,
                          "the data ended " + ByteCount(st.section.size()) + " into a section" +
                              (total == 0 ? "" : " of " + Num(total)) + ": dropped"});
        }
        DropSection(st.section, st.in_section);
    }
}

bool SectionDemux::Assemble(uint16_t pid, PidState& st, const Packet& packet) {
    st.last_offset = packet.offset;
    const uint8_t before = st.continuity.last();
    switch (st.continuity.Take(packet)) {
        case Continuity::InOrder:
            break;
        case Continuity::Repeated:
            return true;
        case Continuity::RepeatedAgain:
            Report(EventKind::Discontinuity, packet,
                   "continuity_counter " + Num(packet.continuity_counter) +
                       " repeated more than once" + (st.in_section ? kLost : ""));
            DropSection(st.section, st.in_section);
            return true;
        case Continuity::Skipped:
            Report(EventKind::Discontinuity, packet,
                   "continuity_counter " + Num(packet.continuity_counter) + " after " +
                       Num(before) + (st.in_section ? kLost : ""));
            DropSection(st.section, st.in_section);
            break;
        case Continuity::Reset:
            DropSection(st.section, st.in_section);
            break;
    }
    if (!packet.HasPayload()) return true;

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
            Report(EventKind::SectionIncomplete, packet,
                   "section cut short by a new unit start after " + ByteCount(st.section.size()));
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
