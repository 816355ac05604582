#include "tools/ts/program_scan.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zuvi::ts {

namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string PidText(uint16_t pid) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

}  // namespace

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

StreamIntake::StreamIntake(ByteSource& source)
    : reader_(source, [this](const Event& e) { Report(e); }),
      demux_([this](uint16_t pid, std::span<const uint8_t> s) { OnSection(pid, s); },
             [this](const Event& e) { Report(e); }) {
    demux_.AddPid(kPatPid);
    demux_.AddPid(kSdtPid);
}

void StreamIntake::Report(const Event& e) {
    if (sink_) {
        sink_(e);
    } else if (scanning_ && scan_.events.size() < kMaxScanEvents) {
        scan_.events.push_back(e);
    }
}

void StreamIntake::Refuse(uint16_t pid, const std::string& message, EventKind kind) {
    Report(Event{kind, offset_, pid, 0, message});
}

bool StreamIntake::Done() const {
    if (!pat_complete_) return false;
    if (missing_pmts_ != 0 && pats_since_complete_ < kPatRepeats) return false;
    if (sdt_complete_ || !sdt_seen_) return true;
    return scan_.packets - psi_complete_at_ >= kSdtWaitPackets;
}

const ProgramScan& StreamIntake::Scan() {
    scanning_ = true;
    Packet packet;
    while (!Done() && !GivingUp() && reader_.Next(packet)) {
        ++scan_.packets;
        Feed(packet);
        if (pat_complete_ && (missing_pmts_ == 0 || pats_since_complete_ >= kPatRepeats) &&
            psi_complete_at_ == 0) {
            psi_complete_at_ = scan_.packets;
        }
    }
    scanning_ = false;
    if (sdt_complete_ || !sdt_sections_.empty()) {
        Sdt merged = sdt_sections_.begin()->second;
        merged.services.clear();
        for (const auto& [number, part] : sdt_sections_) {
            merged.services.insert(merged.services.end(), part.services.begin(),
                                   part.services.end());
        }
        for (ProgramInfo& p : scan_.programs) {
            for (const SdtService& s : merged.services) {
                if (s.service_id == p.program_number) p.service = s;
            }
        }
        scan_.sdt = std::move(merged);
    }
    if (sdt_complete_) demux_.RemovePid(kSdtPid);
    return scan_;
}

bool StreamIntake::Run(uint16_t pid, const Filter& filter) {
    auto kept = kept_.find(pid);
    if (kept != kept_.end()) {
        // A copy: the filter's own calls may bring new sections in.
        std::vector<Kept> sections = kept->second;
        std::sort(sections.begin(), sections.end(),
                  [](const Kept& a, const Kept& b) { return a.order < b.order; });
        for (const Kept& k : sections) {
            if (!filter(k.bytes)) return true;
        }
    }
    const bool followed = demux_.HasPid(pid);
    if (!followed) demux_.AddPid(pid);
    filter_ = &filter;
    filter_pid_ = pid;
    filter_stopped_ = false;
    Packet packet;
    while (!filter_stopped_ && !GivingUp() && reader_.Next(packet)) Feed(packet);
    filter_ = nullptr;
    if (!followed) demux_.RemovePid(pid);
    return filter_stopped_;
}

void StreamIntake::Feed(const Packet& packet) {
    offset_ = packet.offset;
    if (packet.pid == kSdtPid) sdt_seen_ = true;
    if (pat_complete_ && packet.pid == kPatPid && packet.payload_unit_start) ++pats_since_complete_;
    if (!pat_complete_) FollowIfPmt(packet);
    demux_.Feed(packet);
}

// Before the PAT says which PIDs carry PMTs, any PID whose unit starts with
// a PMT table_id is followed, up to a bound.
void StreamIntake::FollowIfPmt(const Packet& packet) {
    if (!packet.payload_unit_start || packet.pid == kNullPid || demux_.HasPid(packet.pid)) return;
    if (candidates_.size() >= kMaxCandidatePids) return;
    const std::span<const uint8_t> payload = packet.Payload();
    if (payload.empty() || 1u + payload[0] >= payload.size()) return;
    if (payload[1 + payload[0]] != kPmtTableId) return;
    candidates_[packet.pid] = true;
    demux_.AddPid(packet.pid);
}

void StreamIntake::OnSection(uint16_t pid, std::span<const uint8_t> section) {
    if (pid == kPatPid) {
        if (!pat_complete_ && section[0] == kPatTableId) OnPat(section);
    } else if (pid == kSdtPid) {
        if (!sdt_complete_ && section[0] == kSdtActualTableId) OnSdt(section);
    } else if (section[0] == kPmtTableId && pid != kNullPid) {
        // Only a filter brings the null PID in; what it carries is no PMT.
        OnPmt(pid, section);
    }
    if (filter_ != nullptr && pid == filter_pid_ && !filter_stopped_) {
        filter_stopped_ = !(*filter_)(section);
    }
}

void StreamIntake::OnPat(std::span<const uint8_t> section) {
    Pat pat;
    std::string error;
    if (!ParsePat(section, pat, error)) {
        Refuse(kPatPid, error);
        return;
    }
    if (!pat.current_next) return;
    // A new version before the old one was complete replaces it.
    if (!pat_sections_.empty() && pat_sections_.begin()->second.version != pat.version) {
        pat_sections_.clear();
    }
    pat_sections_[pat.section_number] = pat;
    if (pat_sections_.size() == static_cast<size_t>(pat.last_section_number) + 1) CompletePat();
}

void StreamIntake::CompletePat() {
    Pat merged = pat_sections_.begin()->second;
    merged.programs.clear();
    for (const auto& [number, part] : pat_sections_) {
        if (part.network_pid) merged.network_pid = part.network_pid;
        merged.programs.insert(merged.programs.end(), part.programs.begin(), part.programs.end());
    }
    pat_complete_ = true;
    demux_.RemovePid(kPatPid);
    std::map<uint16_t, bool> pmt_pids;
    for (const PatProgram& p : merged.programs) {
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
            scan_.programs.push_back(ProgramInfo{p.program_number, p.pmt_pid, {}, {}});
            continue;
        }
        ProgramInfo info{p.program_number, p.pmt_pid, {}, {}};
        // A PMT that came before the PAT.
        for (const Kept& k : kept_[p.pmt_pid]) {
            Pmt pmt;
            std::string ignored;
            if (k.current && k.program == p.program_number && !info.pmt &&
                ParsePmt(k.bytes, pmt, ignored)) {
                info.pmt = pmt;
            }
        }
        if (!info.pmt) ++missing_pmts_;
        scan_.programs.push_back(std::move(info));
        pmt_pids[p.pmt_pid] = true;
        demux_.AddPid(p.pmt_pid);
    }
    for (const auto& [pid, unused] : candidates_) {
        if (pmt_pids.count(pid) != 0) continue;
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
    Keep(pid, pmt.program_number, pmt.current_next, section);
    if (!pmt.current_next) return;
    for (ProgramInfo& p : scan_.programs) {
        if (p.pmt_pid == pid && p.program_number == pmt.program_number && !p.pmt) {
            p.pmt = pmt;
            --missing_pmts_;
        }
    }
}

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
        same = list.end() - 1;
    }
    same->order = next_order_++;
    same->program = program;
    same->current = current;
    same->bytes.assign(section.begin(), section.end());
}

void StreamIntake::OnSdt(std::span<const uint8_t> section) {
    Sdt sdt;
    std::string error;
    if (!ParseSdt(section, sdt, error)) {
        Refuse(kSdtPid, error);
        return;
    }
    if (!sdt.current_next) return;
    if (!sdt_sections_.empty() && sdt_sections_.begin()->second.version != sdt.version) {
        sdt_sections_.clear();
    }
    sdt_sections_[sdt.section_number] = sdt;
    sdt_complete_ = sdt_sections_.size() == static_cast<size_t>(sdt.last_section_number) + 1;
}

ProgramScan ScanPrograms(ByteSource& source) {
    StreamIntake intake(source);
    return intake.Scan();
}

ScanOutcome OutcomeOf(const StreamIntake& intake) {
    if (intake.reader().bytes_read() == 0) return ScanOutcome::NoData;
    if (!intake.reader().locked()) return ScanOutcome::NotTransportStream;
    if (!intake.scan().pat) return ScanOutcome::NoPat;
    if (intake.scan().programs.empty()) return ScanOutcome::NoProgram;
    return ScanOutcome::Listing;
}

}  // namespace zuvi::ts
