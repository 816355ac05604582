#include "tools/bdaext-host/output/pid_map_event.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {
namespace {

std::string Percent(uint64_t part, uint64_t whole) {
    char text[16];
    std::snprintf(
        text, sizeof text, "%.1f%%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// Roles alike but for their program are said once: "teletext of programs
// 1, 2".
std::string RolesText(const std::vector<ts::PidRole>& roles) {
    if (roles.empty()) return "referenced by nothing";
    std::vector<std::pair<ts::PidRole, std::string>> groups;
    for (const ts::PidRole& role : roles) {
        ts::PidRole key = role;
        key.program = 0;
        auto same = std::find_if(groups.begin(), groups.end(),
                                 [&](const auto& g) { return g.first == key; });
        if (same == groups.end()) {
            groups.emplace_back(key, std::to_string(role.program));
        } else {
            same->second += ", " + std::to_string(role.program);
        }
    }
    std::string text;
    for (auto& [key, programs] : groups) {
        key.program = 0;
        std::string said = PidRoleText(key);
        const bool several = programs.find(',') != std::string::npos;
        const size_t at = said.find("program 0");
        if (at != std::string::npos)
            said.replace(at, 9, (several ? "programs " : "program ") + programs);
        text += (text.empty() ? "" : ", ") + said;
    }
    return text;
}

std::string RolesJson(const std::vector<ts::PidRole>& roles) {
    using Kind = ts::PidRole::Kind;
    JsonArray array;
    for (const ts::PidRole& role : roles) {
        JsonObject o;
        o.Str("kind", ts::PidRoleKey(role.kind));
        if (role.kind == Kind::Pmt || role.kind == Kind::Ecm || role.kind == Kind::Stream ||
            role.kind == Kind::Pcr) {
            o.Int("program", role.program);
        }
        if (role.kind == Kind::Ecm || role.kind == Kind::Emm)
            o.Int("ca_system_id", role.ca_system_id);
        if (role.kind == Kind::Stream) o.Str("type_name", role.stream);
        array.Raw(o.Text());
    }
    return array.Text();
}

// ", scrambled 98.5% (even 98.5%, odd 0.0%)", or nothing for a clear PID.
std::string ScrambledText(const ts::PidCount& count) {
    if (count.even + count.odd == 0) return "";
    return ", scrambled " + Percent(count.even + count.odd, count.packets) + " (even " +
           Percent(count.even, count.packets) + ", odd " + Percent(count.odd, count.packets) + ")";
}

}  // namespace

std::string BitrateText(uint64_t bits) {
    char text[32];
    if (bits >= 1000000) {
        std::snprintf(text, sizeof text, "%.2f Mb/s", static_cast<double>(bits) / 1e6);
    } else if (bits >= 1000) {
        std::snprintf(text, sizeof text, "%.1f kb/s", static_cast<double>(bits) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%llu b/s", static_cast<unsigned long long>(bits));
    }
    return text;
}

std::string PidRoleText(const ts::PidRole& role) {
    using Kind = ts::PidRole::Kind;
    const std::string program = std::to_string(role.program);
    switch (role.kind) {
        case Kind::Pat:
            return "PAT";
        case Kind::Cat:
            return "CAT";
        case Kind::Nit:
            return "NIT";
        case Kind::SdtBat:
            return "SDT/BAT";
        case Kind::Eit:
            return "EIT";
        case Kind::Rst:
            return "RST";
        case Kind::TdtTot:
            return "TDT/TOT";
        case Kind::Null:
            return "null packets";
        case Kind::Pmt:
            return "PMT of program " + program;
        case Kind::Ecm:
            return "ECM of CA system " + Hex16(role.ca_system_id) + " (program " + program + ")";
        case Kind::Emm:
            return "EMM of CA system " + Hex16(role.ca_system_id) + " (CAT)";
        case Kind::Stream:
            return role.stream + " of program " + program;
        case Kind::Pcr:
            return "PCR of program " + program;
    }
    return "";
}

Event PidMapEvent(const ts::ProgramScan& scan) {
    const ts::PidCounter& counter = scan.pids;
    const std::map<uint16_t, std::vector<ts::PidRole>> roles = ts::PidRoles(scan);
    const std::optional<uint64_t> bitrate = counter.StreamBitrate();
    JsonArray pids;
    std::vector<std::string> lines;
    for (uint32_t pid = 0; pid <= ts::kMaxPid; ++pid) {
        const ts::PidCount& count = counter.Of(static_cast<uint16_t>(pid));
        if (count.packets == 0) continue;
        const auto found = roles.find(static_cast<uint16_t>(pid));
        const std::vector<ts::PidRole> none;
        const std::vector<ts::PidRole>& what = found == roles.end() ? none : found->second;
        const std::optional<uint64_t> rate = counter.Bitrate(static_cast<uint16_t>(pid));
        lines.push_back("PID " + Hex16(pid) + ": " + Plural(count.packets, "packet", "packets") +
                        (rate ? ", " + BitrateText(*rate) : "") + ScrambledText(count) +
                        (count.continuity_errors == 0
                             ? ""
                             : ", " + Plural(count.continuity_errors, "continuity error",
                                             "continuity errors")) +
                        ": " + RolesText(what));
        JsonObject o;
        o.Int("pid", pid).Int("packets", static_cast<int64_t>(count.packets));
        if (rate) {
            o.Int("bitrate", static_cast<int64_t>(*rate));
        } else {
            o.Raw("bitrate", "null");
        }
        o.Int("even", static_cast<int64_t>(count.even))
            .Int("odd", static_cast<int64_t>(count.odd))
            .Int("continuity_errors", static_cast<int64_t>(count.continuity_errors))
            .Str("what", RolesText(what))
            .Raw("roles", RolesJson(what));
        pids.Raw(o.Text());
    }
    const std::string clock = bitrate ? ", " + BitrateText(*bitrate) + " by the PCR on PID " +
                                            Hex16(static_cast<uint32_t>(counter.clock().pid))
                                      : ", no bitrate (no two PCRs apart)";
    Event e = MakeEvent("pid_map", "ts",
                        "PID map of the " + Plural(counter.packets(), "packet", "packets") +
                            " read: " + Plural(lines.size(), "PID", "PIDs") + clock);
    e.details = std::move(lines);
    e.fields.Int("packets", static_cast<int64_t>(counter.packets()));
    if (bitrate) {
        e.fields.Int("bitrate", static_cast<int64_t>(*bitrate)).Int("pcr_pid", counter.clock().pid);
    } else {
        e.fields.Raw("bitrate", "null").Raw("pcr_pid", "null");
    }
    e.fields.Raw("pids", pids.Text());
    return e;
}

}  // namespace zuvi::host
