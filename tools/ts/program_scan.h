// What a host learns from a stream before it tunes, and the sections it
// hands on while tuned, from one pass over the stream: the PAT, the PMT of
// each program (also one that came before the PAT), the SDT's names, the
// CAT's EMM PIDs, the NIT's network name, each PID's packets and
// scrambling, and the latest sections of every PMT PID kept for the next
// section filter.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/ts/packet_reader.h"
#include "tools/ts/pid_map.h"
#include "tools/ts/section_demux.h"
#include "tools/ts/tables.h"

namespace zuvi::ts {

struct ProgramInfo {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    std::optional<Pmt> pmt;  // the first applicable PMT section seen
    std::optional<SdtService> service;
};

// The transport_scrambling_control values seen on a PID, a bit each.
enum ScramblingBit : uint8_t {
    kSeenClear = 1 << 0,     // 00
    kSeenReserved = 1 << 1,  // 01
    kSeenEven = 1 << 2,      // 10: scrambled with the even key
    kSeenOdd = 1 << 3,       // 11: scrambled with the odd key
};
using ScramblingSeen = std::array<uint8_t, kMaxPid + 1>;

// Even or odd seen: the capture shows the PID scrambled.
inline bool SeenScrambled(uint8_t bits) { return (bits & (kSeenEven | kSeenOdd)) != 0; }

struct ProgramScan {
    std::optional<Pat> pat;             // all its sections merged; section numbers of the first
    std::vector<ProgramInfo> programs;  // in PAT order, each program once
    // The latest complete version, all its sections' services merged (or,
    // when none was complete, the sections there were).
    std::optional<Sdt> sdt;
    std::optional<Cat> cat;  // all its sections' descriptors merged
    std::optional<Nit> nit;  // the same
    // Per PID, over the packets with a payload the scan read.
    ScramblingSeen scrambling{};
    // Per PID, over every packet the scan read.
    PidCounter pids;
    // Of the stream and of sections that do not parse, the first
    // kMaxScanEvents, when no event sink is set.
    std::vector<Event> events;
    uint64_t packets = 0;

    const ProgramInfo* Find(uint16_t program_number) const;
    // By service name, ignoring case; null when none or more than one has it.
    const ProgramInfo* FindService(const std::string& name) const;
    // The first program with a PMT; null when none has one.
    const ProgramInfo* FirstWithPmt() const;
    // Where the NIT is: the PAT's network entry, or its fixed PID.
    uint16_t NitPid() const { return pat && pat->network_pid ? *pat->network_pid : kNitPid; }
};

class StreamIntake {
public:
    explicit StreamIntake(ByteSource& source);
    StreamIntake(const StreamIntake&) = delete;
    StreamIntake& operator=(const StreamIntake&) = delete;

    // Reads until the PAT is complete and every program in it has its PMT,
    // following new versions of the PAT meanwhile, then on for the SDT, the
    // CAT, the NIT and a packet of every stream (see kLateTableWait90kHz), or
    // until the data ends. A PMT still
    // missing, or a PAT still listing no program, after kPatRepeats more PATs
    // is taken as it is: a broadcast repeats each PMT at least as often as
    // its PAT, and a live stream has no end to wait for. Sections with
    // current_next_indicator 0 do not count.
    const ProgramScan& Scan();
    const ProgramScan& scan() const { return scan_; }

    // Faults of the stream go here once set, instead of into scan().events.
    void SetEventSink(EventSink sink) { sink_ = std::move(sink); }
    // Asked between packets (by a filter's run, every 64): true ends the
    // scan or the filter's run early, as for a live stream that runs on
    // without what is wanted.
    void SetGiveUp(std::function<bool()> give_up) { give_up_ = std::move(give_up); }

    // A section filter on `pid`: first the latest sections kept for it (the
    // latest of each program, current and next), in the order they came,
    // then every section on it as the stream goes on. The filter returns
    // false to stop. Returns true when it stopped, false at the end of data.
    using Filter = std::function<bool(std::span<const uint8_t> section)>;
    bool Run(uint16_t pid, const Filter& filter);
    // Run, with a second filter on `also_pid` meanwhile (the PAT while a
    // PMT is followed); false from either stops the run.
    bool Run(uint16_t pid, const Filter& filter, uint16_t also_pid, const Filter& also);

    const PacketReader& reader() const { return reader_; }
    // Packets the scan read on past the PMTs and holds for the next filter.
    size_t held_packets() const { return held_.size(); }

    // Sections kept per PID, and PIDs followed for a PMT before the PAT.
    static constexpr size_t kKeptPerPid = 16;
    static constexpr size_t kMaxCandidatePids = 64;
    static constexpr int kPatRepeats = 25;
    static constexpr size_t kMaxScanEvents = 1000;
    // Once the PAT and the PMTs are in, the scan reads on until it has an
    // SDT that names every program (following its versions), a CAT when the
    // stream has its PID or its programs have CA descriptors, a NIT when its
    // PID has appeared, and a packet with a payload of every stream of the
    // PMTs (a scrambled capture shows how it is scrambled): for at most 3 s
    // of the stream's own time by its PCR from there, as a broadcast repeats
    // its SDT at least every 2 s. A stream without a PCR gets kPatRepeats
    // more PATs instead, and none reads more than kLateTablePackets. Packets
    // that a section filter may still want (those of the PAT, of the PMT
    // PIDs, and of the PIDs a PAT read meanwhile names) are held, at most
    // kMaxHeldPackets, and handed on first, so that reading on changes
    // nothing for the filters.
    static constexpr uint64_t kLateTableWait90kHz = 3 * 90000;
    static constexpr uint64_t kLateTablePackets = 200000;
    static constexpr size_t kMaxHeldPackets = 8192;

private:
    struct Kept {
        uint64_t order = 0;
        uint16_t program = 0;
        bool current = true;
        std::vector<uint8_t> bytes;
    };

    bool PsiComplete() const;
    bool CaInPmts() const;
    bool SdtNamesEveryProgram() const;
    bool LateTablesIn(bool cat_wanted) const;
    bool WaitOver() const;
    void ReadLateTables();
    // A packet from the reader; at the end of the data, a section cut short
    // on a PID the demux follows is reported.
    bool ReadPacket(Packet& packet);
    void WantEveryStream();
    // A PAT section read while the scan reads on: its PMT PIDs' packets are held.
    void HoldPidsOf(std::span<const uint8_t> section);
    // The next packet for a filter: those held by the scan first.
    bool NextPacket(Packet& packet);
    void Count(const Packet& packet);
    void Report(const Event& e);
    void Feed(const Packet& packet);
    bool GivingUp() const { return give_up_ && give_up_(); }
    void FollowIfPmt(const Packet& packet);
    void OnSection(uint16_t pid, std::span<const uint8_t> section);
    template <class Table>
    using Parser = bool (*)(std::span<const uint8_t>, Table&, std::string&);
    // A section of the table, parsed; none when it is refused (and reported)
    // or only the next one.
    template <class Table>
    std::optional<Table> Current(uint16_t pid, std::span<const uint8_t> section,
                                 Parser<Table> parse);
    void OnPat(std::span<const uint8_t> section);
    ProgramInfo ProgramOf(const PatProgram& p, const std::vector<ProgramInfo>& before);
    void CompletePat();
    void OnPmt(uint16_t pid, std::span<const uint8_t> section);
    void OnSdt(std::span<const uint8_t> section);
    void OnCat(std::span<const uint8_t> section);
    void OnNit(std::span<const uint8_t> section);
    void FollowNetworkPid(uint16_t pid);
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
    uint8_t pat_version_ = 0;  // of the complete PAT the programs come from
    size_t missing_pmts_ = 0;
    int pats_since_complete_ = 0;
    std::map<uint16_t, bool> candidates_;  // PIDs followed before the PAT
    std::map<uint8_t, Sdt> sdt_sections_;  // of the version being collected
    std::optional<Sdt> sdt_;               // the latest complete one
    std::map<uint8_t, Cat> cat_sections_;
    bool cat_seen_ = false;
    bool cat_complete_ = false;
    std::map<uint8_t, Nit> nit_sections_;
    uint16_t nit_pid_ = kNitPid;
    bool nit_seen_ = false;
    bool nit_complete_ = false;
    uint64_t reading_on_since_ = 0;  // the clock's elapsed time when it began
    uint64_t late_packets_ = 0;
    int late_pats_ = 0;
    // Streams of the PMTs that have shown no packet with a payload yet.
    std::bitset<kMaxPid + 1> unseen_;
    size_t unseen_count_ = 0;
    // PIDs that a PAT read while reading on gives a PMT.
    std::bitset<kMaxPid + 1> held_pids_;
    SectionDemux late_pat_;
    std::deque<Packet> held_;
    std::map<uint16_t, std::vector<Kept>> kept_;
    uint64_t next_order_ = 0;

    const Filter* also_ = nullptr;
    uint16_t also_pid_ = 0;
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
