// PSI and private sections reassembled from the packets of the PIDs asked
// for, each fault reported as an event.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "tools/ts/continuity.h"
#include "tools/ts/packet_reader.h"
#include "tools/ts/stream_event.h"

namespace zuvi::ts {

// Whole section, header included: PSI tables, and private sections.
constexpr size_t kMaxPsiSectionSize = 1024;
constexpr size_t kMaxPrivateSectionSize = 4096;

// Reassembles the sections of the PIDs asked for. A PID is followed from its
// first unit start; its continuity counter is checked from its first packet.
// The section handler may add or remove PIDs, its own included: a removed PID
// delivers nothing more, not even the rest of the packet being handled. The
// handler must not call Feed.
class SectionDemux {
public:
    using SectionHandler = std::function<void(uint16_t pid, std::span<const uint8_t> section)>;

    SectionDemux(SectionHandler sections, EventSink events);

    void AddPid(uint16_t pid);
    void RemovePid(uint16_t pid);
    bool HasPid(uint16_t pid) const;

    void Feed(const Packet& packet);
    // The data ended: a section still in progress on a PID followed (or on
    // `only`, when given) is reported as cut short and dropped.
    void EndOfData(int only = -1);

private:
    struct PidState {
        uint64_t generation = 0;
        ContinuityCheck continuity;
        uint64_t last_offset = 0;  // of the PID's last packet
        bool in_section = false;
        std::vector<uint8_t> section;
    };

    // Returns false when the PID was removed by the handler.
    bool Assemble(uint16_t pid, PidState& st, const Packet& packet);
    bool Consume(uint16_t pid, PidState& st, const Packet& packet, std::span<const uint8_t> data,
                 bool may_start);
    bool Complete(uint16_t pid, PidState& st, const Packet& packet);
    bool StillWanted(uint16_t pid, uint64_t generation) const;
    void Report(EventKind kind, const Packet& packet, std::string message);

    SectionHandler sections_;
    EventSink events_;
    std::map<uint16_t, PidState> pids_;
    // Which PIDs pids_ holds: most packets are of none, and pass at a glance.
    std::bitset<kMaxPid + 1> held_;
    uint64_t next_generation_ = 1;  // 0 marks a PID removed while being delivered
    int delivering_pid_ = -1;
    std::vector<uint8_t> delivery_;
};

}  // namespace zuvi::ts
