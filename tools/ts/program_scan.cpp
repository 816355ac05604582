/*
 * Reads a stream's program tables and then serves its sections to filters without losing packets.
 * Scan first feeds packets to the demultiplexer until the PAT and its PMTs are in, then reads on
 * for the SDT, CAT and NIT while holding back packets of the other PIDs it follows. Run hands a
 * filter the sections kept for its PID, then replays the held packets before it reads new ones.
 * Sections come back through OnSection, which updates the scan's state before it calls a filter.
 */
#include "tools/ts/program_scan.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zuvi::ts {

namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    // std::tolower is undefined for a negative char, hence the cast for bytes from 0x80 up.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string PidText(uint16_t pid) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

// Adds a section of a table kept in versions: a new version drops the
// sections of the one before. Whether the version is complete now.
template <class Table>
bool AddSection(std::map<uint8_t, Table>& sections, const Table& table) {
    // All sections held share one version, so looking at the first is enough.
    if (!sections.empty() && sections.begin()->second.version != table.version) sections.clear();
    sections[table.section_number] = table;
    // A repeated section overwrites its own entry and is not counted twice. With
    // last_section_number 2, sections 0 and 2 make a size of 2 against 3: not complete yet.
    return sections.size() == static_cast<size_t>(table.last_section_number) + 1;
}

// The first section with the entries of all, in section order.
template <class Table, class Entry>
Table Merged(const std::map<uint8_t, Table>& sections, std::vector<Entry> Table::*entries) {
    // Needs at least one section. Fields other than the entries come from the lowest-numbered
    // section; its own entries are cleared below and added again by the loop, so they are not
    // doubled.
    Table merged = sections.begin()->second;
    std::vector<Entry>& all = merged.*entries;
    all.clear();
    for (const auto& [number, part] : sections) {
        all.insert(all.end(), (part.*entries).begin(), (part.*entries).end());
    }
    return merged;
}

}  // namespace

// The pointer leads into `programs` and is lost when that list changes.
const ProgramInfo* ProgramScan::Find(uint16_t program_number) const {
    for (const ProgramInfo& p : programs) {
        if (p.program_number == program_number) return &p;
    }
    return nullptr;
}

const ProgramInfo* ProgramScan::FindService(const std::string& name) const {
    const ProgramInfo* found = nullptr;
    for (const ProgramInfo& p : programs) {
        if (!p.service || Lower(p.service->name) != Lower(name)) continue;
        // Two programs with the same name, case ignored, make the name ambiguous: neither is
        // returned.
        if (found != nullptr) return nullptr;
        found = &p;
    }
    return found;
}

const ProgramInfo* ProgramScan::FirstWithPmt() const {
    for (const ProgramInfo& p : programs) {
        if (p.pmt) return &p;
    }
    return nullptr;
}

// The callbacks hold this object's address, so it must stay where it was built. Only fixed PIDs
// are followed at first; PMT PIDs join when FollowIfPmt or CompletePat finds them.
StreamIntake::StreamIntake(ByteSource& source)
    : reader_(source, [this](const Event& e) { Report(e); }),
      demux_([this](uint16_t pid, std::span<const uint8_t> s) { OnSection(pid, s); },
             [this](const Event& e) { Report(e); }),
      // Its faults are reported when the held packets are handed on.
      late_pat_([this](uint16_t, std::span<const uint8_t> s) { HoldPidsOf(s); }, nullptr) {
    demux_.AddPid(kPatPid);
    demux_.AddPid(kSdtPid);
    demux_.AddPid(kCatPid);
    demux_.AddPid(kNitPid);
    late_pat_.AddPid(kPatPid);
}

// A sink takes every event. Without one, events are stored during the scan up to kMaxScanEvents,
// and the rest are dropped.
void StreamIntake::Report(const Event& e) {
    if (sink_) {
        sink_(e);
    } else if (scanning_ && scan_.events.size() < kMaxScanEvents) {
        scan_.events.push_back(e);
    }
}

void StreamIntake::Refuse(uint16_t pid, const std::string& message, EventKind kind) {
    // offset_ is that of the packet last fed, so a fault in a section is placed at the packet
    // during whose feeding it was delivered.
    Report(Event{kind, offset_, pid, 0, message});
}

bool StreamIntake::PsiComplete() const {
    if (!pat_complete_) return false;
    // Enough further PATs have gone by without the missing PMTs turning up: the scan goes on
    // without them.
    if (pats_since_complete_ >= kPatRepeats) return true;
    // A PAT without programs may be followed by a version that has some.
    return !scan_.programs.empty() && missing_pmts_ == 0;
}

bool StreamIntake::CaInPmts() const {
    for (const ProgramInfo& p : scan_.programs) {
        if (!p.pmt) continue;
        if (!CaDescriptorsOf(p.pmt->program_descriptors).empty()) return true;
        for (const PmtStream& stream : p.pmt->streams) {
            if (!CaDescriptorsOf(stream.descriptors).empty()) return true;
        }
    }
    return false;
}

bool StreamIntake::SdtNamesEveryProgram() const {
    // sdt_ is set only by a complete table, so a partly collected SDT does not count. With no
    // programs at all, any complete SDT will do.
    if (!sdt_) return false;
    for (const ProgramInfo& p : scan_.programs) {
        const bool named =
            std::any_of(sdt_->services.begin(), sdt_->services.end(),
                        [&](const SdtService& s) { return s.service_id == p.program_number; });
        if (!named) return false;
    }
    return true;
}

// The CAT is waited for if a PMT has a CA descriptor or a packet on the CAT's PID was seen, the
// NIT only if its PID was seen. Every stream PID must also have shown a packet with a payload, so
// that its scrambling is known.
bool StreamIntake::LateTablesIn(bool cat_wanted) const {
    return SdtNamesEveryProgram() && (cat_complete_ || !(cat_wanted || cat_seen_)) &&
           (nit_complete_ || !nit_seen_) && unseen_count_ == 0;
}

// The normal limit is stream time. Without any PCR the clock stands still, so PAT repeats are
// counted instead; the packet and held-packet bounds end the wait whatever the stream carries.
bool StreamIntake::WaitOver() const {
    const StreamClock& clock = scan_.pids.clock();
    // Time from where the scan began to read on: a capture may carry
    // seconds of PCR before its PSI.
    if (clock.elapsed - reading_on_since_ >= kLateTableWait90kHz) return true;
    if (clock.pid < 0 && late_pats_ >= kPatRepeats) return true;
    return late_packets_ >= kLateTablePackets || held_.size() >= kMaxHeldPackets;
}

void StreamIntake::Count(const Packet& packet) {
    ++scan_.packets;
    // A packet of adaptation field alone is never scrambled: it tells nothing.
    if (packet.HasPayload()) {
        // One bit for each scrambling_control value seen: a PID with clear packets (0) and
        // even-key packets (2) ends with 1 | 4 = 5. Zero means no payload was seen yet.
        scan_.scrambling[packet.pid] |= static_cast<uint8_t>(1u << packet.scrambling_control);
        if (unseen_.test(packet.pid)) {
            unseen_.reset(packet.pid);
            // unseen_count_ equals the number of bits set in unseen_, so the two must change
            // together.
            --unseen_count_;
        }
    }
    scan_.pids.Count(packet);
}

void StreamIntake::WantEveryStream() {
    for (const ProgramInfo& p : scan_.programs) {
        if (!p.pmt) continue;
        for (const PmtStream& stream : p.pmt->streams) {
            // Passes over PIDs already seen with a payload, and those already marked, so a stream
            // shared by two programs is counted once.
            if (scan_.scrambling[stream.pid] != 0 || unseen_.test(stream.pid)) continue;
            unseen_.set(stream.pid);
            ++unseen_count_;
        }
    }
}

// A PAT that arrives during the late read may name new PMT PIDs. Marking them here lets
// ReadLateTables hold their packets although demux_ does not follow them.
void StreamIntake::HoldPidsOf(std::span<const uint8_t> section) {
    Pat pat;
    std::string ignored;
    if (section[0] != kPatTableId || !ParsePat(section, pat, ignored) || !pat.current_next) return;
    for (const PatProgram& p : pat.programs) {
        if (p.pmt_pid != kPatPid && p.pmt_pid != kNullPid) held_pids_.set(p.pmt_pid);
    }
}

void StreamIntake::ReadLateTables() {
    reading_on_since_ = scan_.pids.clock().elapsed;
    // Scrambled programs need a CAT for their EMMs.
    const bool cat_wanted = CaInPmts();
    WantEveryStream();
    Packet packet;
    // ReadPacket stands last because a packet it took would be lost if a later condition ended the
    // loop. The loops in Scan and Run keep the same order.
    while (!LateTablesIn(cat_wanted) && !WaitOver() && !GivingUp() && ReadPacket(packet)) {
        Count(packet);
        ++late_packets_;
        if (packet.pid == kPatPid && packet.payload_unit_start) ++late_pats_;
        // These tables are used at once and not held, so a later Run does not meet these packets
        // again.
        if (packet.pid == kSdtPid || packet.pid == kCatPid || packet.pid == nit_pid_) {
            Feed(packet);
        } else if (packet.pid == kPatPid) {
            held_.push_back(packet);
            late_pat_.Feed(packet);
        } else if (demux_.HasPid(packet.pid) || held_pids_.test(packet.pid)) {
            // demux_ does not see these packets yet. A section begun before this point goes on
            // when Run replays them in order.
            held_.push_back(packet);
        }
    }
}

bool StreamIntake::ReadPacket(Packet& packet) {
    if (reader_.Next(packet)) return true;
    if (!GivingUp()) {
        // Held packets still carry what the sections in progress on the
        // PIDs they hold would need.
        if (held_.empty()) {
            demux_.EndOfData();
        } else {
            // The held PIDs are ended later: once the held packets are used up, NextPacket comes
            // back here with held_ empty.
            for (const uint16_t pid : {kSdtPid, kCatPid, nit_pid_}) demux_.EndOfData(pid);
        }
    }
    return false;
}

const ProgramScan& StreamIntake::Scan() {
    scanning_ = true;
    Packet packet;
    while (!PsiComplete() && !GivingUp() && ReadPacket(packet)) {
        Count(packet);
        Feed(packet);
    }
    // The loop can also end because the data did, so completeness is asked again.
    if (PsiComplete()) {
        // From here on PAT packets are held and the program list stays as it was completed.
        demux_.RemovePid(kPatPid);
        ReadLateTables();
    }
    demux_.RemovePid(kSdtPid);
    demux_.RemovePid(kCatPid);
    demux_.RemovePid(nit_pid_);
    scanning_ = false;
    if (cat_complete_) scan_.cat = Merged(cat_sections_, &Cat::descriptors);
    if (nit_complete_) scan_.nit = Merged(nit_sections_, &Nit::descriptors);
    // Unlike the CAT and NIT, an SDT that never completed is still used, with the sections that
    // came. A complete one is preferred over a newer version still being collected.
    if (sdt_ || !sdt_sections_.empty()) {
        scan_.sdt = sdt_ ? *sdt_ : Merged(sdt_sections_, &Sdt::services);
        for (ProgramInfo& p : scan_.programs) {
            for (const SdtService& s : scan_.sdt->services) {
                if (s.service_id == p.program_number) p.service = s;
            }
        }
    }
    return scan_;
}

// Returns true when the filter stopped by returning false, and false when the packets ran out or
// the intake gave up.
bool StreamIntake::Run(uint16_t pid, const Filter& filter) {
    auto kept = kept_.find(pid);
    if (kept != kept_.end()) {
        // A copy: the filter's own calls may bring new sections in.
        std::vector<Kept> sections = kept->second;
        // A replaced section keeps its place in the list but takes a new order number, so list
        // order is not arrival order.
        std::sort(sections.begin(), sections.end(),
                  [](const Kept& a, const Kept& b) { return a.order < b.order; });
        for (const Kept& k : sections) {
            if (!filter(k.bytes)) return true;
        }
    }
    // A PID followed before the call, such as a PMT's, must stay followed after it; only one added
    // here is removed.
    const bool followed = demux_.HasPid(pid);
    if (!followed) demux_.AddPid(pid);
    filter_ = &filter;
    filter_pid_ = pid;
    filter_stopped_ = false;
    Packet packet;
    // Asked every 64 packets: at a file's speed that is a few microseconds.
    for (uint32_t n = 0;
         !filter_stopped_ && ((n++ & 63) != 0 || !GivingUp()) && NextPacket(packet);) {
        Feed(packet);
    }
    // The pointer leads to the caller's filter and must not outlive the call.
    filter_ = nullptr;
    if (!followed) demux_.RemovePid(pid);
    return filter_stopped_;
}

// The second filter sees sections from packets read during the call, but not the ones kept for its
// PID. If both PIDs are the same, it comes second and is left out once the first has stopped.
bool StreamIntake::Run(uint16_t pid, const Filter& filter, uint16_t also_pid, const Filter& also) {
    const bool followed = demux_.HasPid(also_pid);
    if (!followed) demux_.AddPid(also_pid);
    also_ = &also;
    also_pid_ = also_pid;
    const bool stopped = Run(pid, filter);
    also_ = nullptr;
    if (!followed) demux_.RemovePid(also_pid);
    return stopped;
}

bool StreamIntake::NextPacket(Packet& packet) {
    // Held packets were read before anything still in the reader, so using them first keeps stream
    // order.
    if (held_.empty()) return ReadPacket(packet);
    packet = held_.front();
    held_.pop_front();
    return true;
}

void StreamIntake::Feed(const Packet& packet) {
    offset_ = packet.offset;
    if (packet.pid == kCatPid) cat_seen_ = true;
    if (packet.pid == nit_pid_) nit_seen_ = true;
    if (pat_complete_ && packet.pid == kPatPid && packet.payload_unit_start) ++pats_since_complete_;
    // This must come before demux_.Feed: the PID is then already followed when the packet that
    // starts its PMT is fed, and that section is not lost.
    if (!pat_complete_) FollowIfPmt(packet);
    demux_.Feed(packet);
}

// Before the PAT says which PIDs carry PMTs, any PID whose unit starts with
// a PMT table_id is followed, up to a bound.
void StreamIntake::FollowIfPmt(const Packet& packet) {
    if (!packet.payload_unit_start || packet.pid == kNullPid || demux_.HasPid(packet.pid)) return;
    if (candidates_.size() >= kMaxCandidatePids) return;
    const std::span<const uint8_t> payload = packet.Payload();
    // The first payload byte says how many bytes lie before the section. With 0 the table_id is at
    // payload[1]; with 183 in a 184-byte payload it would be at 184, outside.
    if (payload.empty() || 1u + payload[0] >= payload.size()) return;
    if (payload[1 + payload[0]] != kPmtTableId) return;
    candidates_[packet.pid] = true;
    demux_.AddPid(packet.pid);
}

void StreamIntake::OnSection(uint16_t pid, std::span<const uint8_t> section) {
    if (pid == kPatPid) {
        if (scanning_ && section[0] == kPatTableId) OnPat(section);
    } else if (pid == kSdtPid) {
        if (scanning_ && section[0] == kSdtActualTableId) OnSdt(section);
    } else if (pid == kCatPid) {
        if (scanning_ && !cat_complete_ && section[0] == kCatTableId) OnCat(section);
    } else if (pid == nit_pid_ && section[0] == kNitActualTableId) {
        if (scanning_ && !nit_complete_) OnNit(section);
    } else if (section[0] == kPmtTableId && pid != kNullPid) {
        // Only a filter brings the null PID in; what it carries is no PMT.
        OnPmt(pid, section);
    }
    if (filter_ != nullptr && pid == filter_pid_ && !filter_stopped_) {
        filter_stopped_ = !(*filter_)(section);
    }
    if (also_ != nullptr && filter_ != nullptr && pid == also_pid_ && !filter_stopped_) {
        filter_stopped_ = !(*also_)(section);
    }
}

template <class Table>
std::optional<Table> StreamIntake::Current(uint16_t pid, std::span<const uint8_t> section,
                                           Parser<Table> parse) {
    Table table;
    std::string error;
    if (!parse(section, table, error)) {
        Refuse(pid, error);
        return std::nullopt;
    }
    // A section that is not yet in force is passed over without an event.
    if (!table.current_next) return std::nullopt;
    return table;
}

void StreamIntake::OnPat(std::span<const uint8_t> section) {
    const std::optional<Pat> pat = Current<Pat>(kPatPid, section, ParsePat);
    if (!pat || (pat_complete_ && pat->version == pat_version_)) return;
    // A new version replaces the one being collected, and once complete,
    // the one the programs come from.
    if (AddSection(pat_sections_, *pat)) CompletePat();
}

ProgramInfo StreamIntake::ProgramOf(const PatProgram& p, const std::vector<ProgramInfo>& before) {
    ProgramInfo info{p.program_number, p.pmt_pid, {}, {}};
    // The PMT the previous version of the PAT led to, or one that came before the PAT.
    for (const ProgramInfo& old : before) {
        if (old.program_number == p.program_number && old.pmt_pid == p.pmt_pid) info.pmt = old.pmt;
    }
    // A PMT from the previous PAT version wins; kept sections are used only where there was none.
    for (const Kept& k : kept_[p.pmt_pid]) {
        Pmt pmt;
        std::string ignored;
        if (k.current && k.program == p.program_number && !info.pmt &&
            ParsePmt(k.bytes, pmt, ignored)) {
            info.pmt = pmt;
        }
    }
    return info;
}

void StreamIntake::CompletePat() {
    Pat merged = Merged(pat_sections_, &Pat::programs);
    // Merged takes network_pid from the first section alone, but the network entry may be in
    // another.
    for (const auto& [number, part] : pat_sections_) {
        if (part.network_pid) merged.network_pid = part.network_pid;
    }
    pat_complete_ = true;
    pat_version_ = merged.version;
    // Has to run before the loop below: it may stop following the old NIT PID, and would drop a
    // PMT just added on it.
    FollowNetworkPid(merged.network_pid.value_or(kNitPid));
    pats_since_complete_ = 0;
    missing_pmts_ = 0;
    const std::vector<ProgramInfo> before = std::move(scan_.programs);
    scan_.programs.clear();
    std::map<uint16_t, bool> pmt_pids;
    for (const PatProgram& p : merged.programs) {
        // The list was emptied above, so this finds only programs already added from this PAT.
        if (const ProgramInfo* seen = scan_.Find(p.program_number)) {
            Refuse(kPatPid,
                   "program " + std::to_string(p.program_number) + " is listed twice (PMT PIDs " +
                       PidText(seen->pmt_pid) + " and " + PidText(p.pmt_pid) +
                       "): the first is used",
                   EventKind::DuplicateProgram);
            continue;
        }
        if (p.pmt_pid == kPatPid || p.pmt_pid == kNullPid) {
            Refuse(kPatPid,
                   "program " + std::to_string(p.program_number) + ": PMT PID " +
                       PidText(p.pmt_pid) + " cannot carry a PMT",
                   EventKind::BadPmtPid);
            // Still listed, but not counted in missing_pmts_, as its PMT can never come.
            scan_.programs.push_back(ProgramInfo{p.program_number, p.pmt_pid, {}, {}});
            continue;
        }
        ProgramInfo info = ProgramOf(p, before);
        if (!info.pmt) ++missing_pmts_;
        scan_.programs.push_back(std::move(info));
        pmt_pids[p.pmt_pid] = true;
        demux_.AddPid(p.pmt_pid);
    }
    // PMT PIDs of the previous version are treated like guesses: the loop below drops those the
    // new PAT does not name, with their kept sections.
    for (const ProgramInfo& old : before) candidates_[old.pmt_pid] = true;
    for (const auto& [pid, unused] : candidates_) {
        if (pmt_pids.count(pid) != 0 || pid == kPatPid || pid == kSdtPid || pid == kCatPid ||
            pid == nit_pid_ || pid == kNullPid) {
            continue;
        }
        demux_.RemovePid(pid);
        kept_.erase(pid);
    }
    candidates_.clear();
    scan_.pat = std::move(merged);
}

void StreamIntake::OnPmt(uint16_t pid, std::span<const uint8_t> section) {
    Pmt pmt;
    std::string error;
    if (!ParsePmt(section, pmt, error)) {
        Refuse(pid, error);
        return;
    }
    // Kept even when no program matches: a PMT that comes before the PAT waits here for ProgramOf.
    Keep(pid, pmt.program_number, pmt.current_next, section);
    if (!pmt.current_next) return;
    for (ProgramInfo& p : scan_.programs) {
        // The first PMT stays the program's own, so missing_pmts_ goes down once for each program;
        // later ones only renew the kept section.
        if (p.pmt_pid == pid && p.program_number == pmt.program_number && !p.pmt) {
            p.pmt = pmt;
            --missing_pmts_;
        }
    }
}

// Holds the newest section for each program and current flag. When the list is full, the one
// received longest ago makes room.
void StreamIntake::Keep(uint16_t pid, uint16_t program, bool current,
                        std::span<const uint8_t> section) {
    std::vector<Kept>& list = kept_[pid];
    auto same = std::find_if(list.begin(), list.end(), [&](const Kept& k) {
        return k.program == program && k.current == current;
    });
    if (same == list.end()) {
        if (list.size() >= kKeptPerPid) {
            list.erase(std::min_element(list.begin(), list.end(), [](const Kept& a, const Kept& b) {
                return a.order < b.order;
            }));
        }
        list.push_back(Kept{});
        // push_back may have moved the list, so the iterator is taken anew.
        same = list.end() - 1;
    }
    same->order = next_order_++;
    same->program = program;
    same->current = current;
    same->bytes.assign(section.begin(), section.end());
}

void StreamIntake::OnSdt(std::span<const uint8_t> section) {
    const std::optional<Sdt> sdt = Current<Sdt>(kSdtPid, section, ParseSdt);
    // A new version is collected beside the complete one it will replace.
    if (!sdt || (sdt_ && sdt->version == sdt_->version)) return;
    if (AddSection(sdt_sections_, *sdt)) {
        sdt_ = Merged(sdt_sections_, &Sdt::services);
        // Emptied so that the next version starts collecting from nothing.
        sdt_sections_.clear();
    }
}

void StreamIntake::OnNit(std::span<const uint8_t> section) {
    if (const std::optional<Nit> nit = Current<Nit>(nit_pid_, section, ParseNit)) {
        nit_complete_ = AddSection(nit_sections_, *nit);
    }
}

void StreamIntake::FollowNetworkPid(uint16_t pid) {
    if (pid == nit_pid_ || pid == kPatPid || pid == kNullPid) return;
    // The NIT moves with the PAT's network entry; a PMT on the PID it left
    // is followed again from its next unit start, as the PAT's programs are.
    demux_.RemovePid(nit_pid_);
    nit_sections_.clear();
    // Packets on the old PID must not make LateTablesIn wait for a NIT on the new one.
    nit_seen_ = false;
    nit_pid_ = pid;
    demux_.AddPid(pid);
}

void StreamIntake::OnCat(std::span<const uint8_t> section) {
    if (const std::optional<Cat> cat = Current<Cat>(kCatPid, section, ParseCat)) {
        cat_complete_ = AddSection(cat_sections_, *cat);
    }
}

ProgramScan ScanPrograms(ByteSource& source) {
    StreamIntake intake(source);
    // The result is copied out before the intake, and any packets it holds, are destroyed.
    return intake.Scan();
}

// Tested from the first stage that can fail to the last, so the earliest cause is named. Data of
// fewer than five packets never locks and counts as no transport stream.
ScanOutcome OutcomeOf(const StreamIntake& intake) {
    if (intake.reader().bytes_read() == 0) return ScanOutcome::NoData;
    if (!intake.reader().locked()) return ScanOutcome::NotTransportStream;
    if (!intake.scan().pat) return ScanOutcome::NoPat;
    if (intake.scan().programs.empty()) return ScanOutcome::NoProgram;
    return ScanOutcome::Listing;
}

}  // namespace zuvi::ts
