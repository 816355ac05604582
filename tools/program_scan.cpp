#include "tools/program_scan.h"

#include <map>
#include <string>

namespace zuvi::ts {

// The pointer refers into programs and is valid only as long as that vector is not changed.
const ProgramInfo* ProgramScan::Find(uint16_t program_number) const {
    for (const ProgramInfo& p : programs) {
        if (p.program_number == program_number) return &p;
    }
    return nullptr;
}

namespace {

class Scanner {
public:
    explicit Scanner(ProgramScan& result)
        : result_(result),
          demux_([this](uint16_t pid, std::span<const uint8_t> s) { OnSection(pid, s); },
                 [this](const Event& e) { result_.events.push_back(e); }) {
        demux_.AddPid(kPatPid);
    }

    bool Done() const { return pat_complete_ && missing_pmts_ == 0; }
    void Feed(const Packet& packet) {
        offset_ = packet.offset;
        demux_.Feed(packet);
    }

private:
    void Refuse(uint16_t pid, const std::string& message) {
        result_.events.push_back(Event{EventKind::BadSection, offset_, pid, 0, message});
    }

    void OnSection(uint16_t pid, std::span<const uint8_t> section) {
        if (pid == kPatPid) {
            if (!pat_complete_ && section[0] == kPatTableId) OnPat(section);
            return;
        }
        if (section[0] == kPmtTableId) OnPmt(pid, section);
    }

    void OnPat(std::span<const uint8_t> section) {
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
        if (pat_sections_.size() != static_cast<size_t>(pat.last_section_number) + 1) return;

        Pat merged = pat_sections_.begin()->second;
        merged.programs.clear();
        for (const auto& [number, part] : pat_sections_) {
            if (part.network_pid) merged.network_pid = part.network_pid;
            merged.programs.insert(merged.programs.end(), part.programs.begin(),
                                   part.programs.end());
        }
        pat_complete_ = true;
        demux_.RemovePid(kPatPid);
        for (const PatProgram& p : merged.programs) {
            result_.programs.push_back(ProgramInfo{p.program_number, p.pmt_pid, std::nullopt});
            demux_.AddPid(p.pmt_pid);
        }
        missing_pmts_ = result_.programs.size();
        result_.pat = std::move(merged);
    }

    void OnPmt(uint16_t pid, std::span<const uint8_t> section) {
        Pmt pmt;
        std::string error;
        if (!ParsePmt(section, pmt, error)) {
            Refuse(pid, error);
            return;
        }
        if (!pmt.current_next) return;
        for (ProgramInfo& p : result_.programs) {
            if (p.pmt_pid == pid && p.program_number == pmt.program_number && !p.pmt) {
                p.pmt = pmt;
                --missing_pmts_;
            }
        }
    }

    ProgramScan& result_;
    SectionDemux demux_;
    std::map<uint8_t, Pat> pat_sections_;
    bool pat_complete_ = false;
    size_t missing_pmts_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace

ProgramScan ScanPrograms(ByteSource& source) {
    ProgramScan result;
    Scanner scanner(result);
    PacketReader reader(source, [&result](const Event& e) { result.events.push_back(e); });
    Packet packet;
    while (!scanner.Done() && reader.Next(packet)) {
        ++result.packets;
        scanner.Feed(packet);
    }
    return result;
}

}  // namespace zuvi::ts
