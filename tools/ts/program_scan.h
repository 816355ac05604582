// What a host learns from a stream before it tunes, and the sections it
// hands on while tuned, from one pass over the stream: the PAT, the PMT of
// each program (also one that came before the PAT), the SDT's names, and the
// latest sections of every PMT PID kept for the next section filter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/ts/section_demux.h"
#include "tools/ts/tables.h"
#include "tools/ts/packet_reader.h"

namespace zuvi::ts {

struct ProgramInfo {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    std::optional<Pmt> pmt;  // the first applicable PMT section seen
    std::optional<SdtService> service;
};

struct ProgramScan {
    std::optional<Pat> pat;             // all its sections merged; section numbers of the first
    std::vector<ProgramInfo> programs;  // in PAT order, each program once
    std::optional<Sdt> sdt;             // all its sections' services merged
    // Of the stream and of sections that do not parse, the first
    // kMaxScanEvents, when no event sink is set.
    std::vector<Event> events;
    uint64_t packets = 0;

    const ProgramInfo* Find(uint16_t program_number) const;
    // By service name, ignoring case; null when none or more than one has it.
    const ProgramInfo* FindService(const std::string& name) const;
    // The first program with a PMT; null when none has one.
    const ProgramInfo* FirstWithPmt() const;
};

class StreamIntake {
public:
    explicit StreamIntake(ByteSource& source);
    StreamIntake(const StreamIntake&) = delete;
    StreamIntake& operator=(const StreamIntake&) = delete;

    // Reads until the PAT is complete, every program in it has its PMT and
    // the SDT is in (when the stream carries one by then), or the data ends.
    // A PMT still missing after kPatRepeats more PATs is taken as absent: a
    // broadcast repeats each PMT at least as often as its PAT, and a live
    // stream has no end to wait for.
    // Sections with current_next_indicator 0 do not count.
    const ProgramScan& Scan();
    const ProgramScan& scan() const { return scan_; }

    // Faults of the stream go here once set, instead of into scan().events.
    void SetEventSink(EventSink sink) { sink_ = std::move(sink); }
    // Asked between packets: true ends the scan or the filter's run early,
    // as for a live stream that runs on without what is wanted.
    void SetGiveUp(std::function<bool()> give_up) { give_up_ = std::move(give_up); }

    // A section filter on `pid`: first the latest sections kept for it (the
    // latest of each program, current and next), in the order they came,
    // then every section on it as the stream goes on. The filter returns
    // false to stop. Returns true when it stopped, false at the end of data.
    using Filter = std::function<bool(std::span<const uint8_t> section)>;
    bool Run(uint16_t pid, const Filter& filter);

    const PacketReader& reader() const { return reader_; }

    // Sections kept per PID, and PIDs followed for a PMT before the PAT.
    static constexpr size_t kKeptPerPid = 16;
    static constexpr size_t kMaxCandidatePids = 64;
    // Packets read for an SDT that has begun, once the PAT and PMTs are in.
    static constexpr uint64_t kSdtWaitPackets = 20000;
    static constexpr int kPatRepeats = 25;
    static constexpr size_t kMaxScanEvents = 1000;

private:
    struct Kept {
        uint64_t order = 0;
        uint16_t program = 0;
        bool current = true;
        std::vector<uint8_t> bytes;
    };

    bool Done() const;
    void Report(const Event& e);
    void Feed(const Packet& packet);
    bool GivingUp() const { return give_up_ && give_up_(); }
    void FollowIfPmt(const Packet& packet);
    void OnSection(uint16_t pid, std::span<const uint8_t> section);
    void OnPat(std::span<const uint8_t> section);
    void CompletePat();
    void OnPmt(uint16_t pid, std::span<const uint8_t> section);
    void OnSdt(std::span<const uint8_t> section);
    void Keep(uint16_t pid, uint16_t program, bool current, std::span<const uint8_t> section);
    void Refuse(uint16_t pid, const std::string& message, EventKind kind = EventKind::BadSection);

    PacketReader reader_;
    SectionDemux demux_;
    ProgramScan scan_;
    EventSink sink_;
    std::function<bool()> give_up_;
    bool scanning_ = false;
    uint64_t offset_ = 0;

    std::map<uint8_t, Pat> pat_sections_;
    bool pat_complete_ = false;
    size_t missing_pmts_ = 0;
    int pats_since_complete_ = 0;
    std::map<uint16_t, bool> candidates_;  // PIDs followed before the PAT
    std::map<uint8_t, Sdt> sdt_sections_;
    bool sdt_seen_ = false;
    bool sdt_complete_ = false;
    uint64_t psi_complete_at_ = 0;
    std::map<uint16_t, std::vector<Kept>> kept_;
    uint64_t next_order_ = 0;

    const Filter* filter_ = nullptr;
    uint16_t filter_pid_ = 0;
    bool filter_stopped_ = false;
};

// One pass over the start of a stream (StreamIntake::Scan).
ProgramScan ScanPrograms(ByteSource& source);

// What a host makes of a finished scan: a listing, or why there is none.
enum class ScanOutcome {
    NoData,              // the source gave no byte
    NotTransportStream,  // the reader never locked on a sync pattern
    NoPat,
    NoProgram,  // the PAT lists none
    Listing,
};

ScanOutcome OutcomeOf(const StreamIntake& intake);

}  // namespace zuvi::ts
