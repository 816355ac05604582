#include "tools/bdaext-host/input/pat_follower.h"

#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

namespace {

std::map<uint16_t, uint16_t> PmtPids(const ts::Pat& pat) {
    std::map<uint16_t, uint16_t> pids;
    // The first entry of a program listed twice, as the scan takes it.
    for (const ts::PatProgram& p : pat.programs) pids.emplace(p.program_number, p.pmt_pid);
    return pids;
}

}  // namespace

bool PatFollower::Take(std::span<const uint8_t> section) {
    ts::Pat part;
    std::string ignored;
    if (section.empty() || section[0] != ts::kPatTableId || !ts::ParsePat(section, part, ignored) ||
        !part.current_next || part.version == current_.version) {
        return false;
    }
    if (!parts_.empty() && parts_.begin()->second.version != part.version) parts_.clear();
    parts_[part.section_number] = part;
    if (parts_.size() != static_cast<size_t>(part.last_section_number) + 1) return false;
    ts::Pat merged = parts_.begin()->second;
    merged.programs.clear();
    for (const auto& [number, p] : parts_) {
        if (p.network_pid) merged.network_pid = p.network_pid;
        merged.programs.insert(merged.programs.end(), p.programs.begin(), p.programs.end());
    }
    current_ = std::move(merged);
    parts_.clear();
    return true;
}

std::optional<uint16_t> PmtPidIn(const ts::Pat& pat, uint16_t program_number) {
    const std::map<uint16_t, uint16_t> pids = PmtPids(pat);
    const auto it = pids.find(program_number);
    if (it == pids.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> PatChanges(const ts::Pat& before, const ts::Pat& after) {
    const std::map<uint16_t, uint16_t> old_pids = PmtPids(before);
    const std::map<uint16_t, uint16_t> new_pids = PmtPids(after);
    std::map<uint16_t, std::string> lines;
    for (const auto& [program, pid] : old_pids) {
        const auto now = new_pids.find(program);
        if (now == new_pids.end()) {
            lines[program] = "program " + std::to_string(program) + " removed";
        } else if (now->second != pid) {
            lines[program] = "program " + std::to_string(program) + ": PMT PID " + Hex16(pid) +
                             " -> " + Hex16(now->second);
        }
    }
    for (const auto& [program, pid] : new_pids) {
        if (old_pids.count(program) == 0) {
            lines[program] = "program " + std::to_string(program) + " added, PMT PID " + Hex16(pid);
        }
    }
    std::vector<std::string> out;
    for (auto& [program, line] : lines) out.push_back(std::move(line));
    return out;
}

}  // namespace zuvi::host
