/*
 * Builds a map from PID to roles out of a finished program scan. PidRoles enters the fixed PIDs
 * first, then hands each program to AddProgram, and ends with the PIDs the CAT names. Every entry
 * goes through Add, which drops repeats, so the order of the calls is the order of the roles
 * within a PID's list.
 */
#include "tools/ts/pid_roles.h"

#include <algorithm>

#include "tools/ts/stream_kind.h"

namespace zuvi::ts {
namespace {

using Roles = std::map<uint16_t, std::vector<PidRole>>;

void Add(Roles& roles, uint16_t pid, const PidRole& role) {
    std::vector<PidRole>& list = roles[pid];
    // Equality covers all fields: an ECM PID named by a program and again by its stream is listed
    // once, but the same PID used by two programs gets a role for each.
    if (std::find(list.begin(), list.end(), role) == list.end()) list.push_back(role);
}

void AddEcms(Roles& roles, uint16_t program, const std::vector<Descriptor>& descriptors) {
    for (const CaDescriptor& ca : CaDescriptorsOf(descriptors)) {
        Add(roles, ca.ca_pid, PidRole{PidRole::Kind::Ecm, program, ca.ca_system_id, {}});
    }
}

void AddProgram(Roles& roles, const ProgramInfo& p) {
    Add(roles, p.pmt_pid, PidRole{PidRole::Kind::Pmt, p.program_number, 0, {}});
    // Without a PMT nothing more is known of the program, so it keeps its PMT role alone.
    if (!p.pmt) return;
    AddEcms(roles, p.program_number, p.pmt->program_descriptors);
    bool pcr_is_a_stream = false;
    for (const PmtStream& s : p.pmt->streams) {
        Add(roles, s.pid, PidRole{PidRole::Kind::Stream, p.program_number, 0, StreamTypeName(s)});
        AddEcms(roles, p.program_number, s.descriptors);
        pcr_is_a_stream = pcr_is_a_stream || s.pid == p.pmt->pcr_pid;
    }
    // 0x1FFF: the program has no PCR.
    if (!pcr_is_a_stream && p.pmt->pcr_pid != kNullPid) {
        Add(roles, p.pmt->pcr_pid, PidRole{PidRole::Kind::Pcr, p.program_number, 0, {}});
    }
}

}  // namespace

const char* PidRoleKey(PidRole::Kind kind) {
    switch (kind) {
        case PidRole::Kind::Pat:
            return "pat";
        case PidRole::Kind::Cat:
            return "cat";
        case PidRole::Kind::Nit:
            return "nit";
        case PidRole::Kind::SdtBat:
            return "sdt";
        case PidRole::Kind::Eit:
            return "eit";
        case PidRole::Kind::Rst:
            return "rst";
        case PidRole::Kind::TdtTot:
            return "tdt";
        case PidRole::Kind::Null:
            return "null";
        case PidRole::Kind::Pmt:
            return "pmt";
        case PidRole::Kind::Ecm:
            return "ecm";
        case PidRole::Kind::Emm:
            return "emm";
        case PidRole::Kind::Stream:
            return "stream";
        case PidRole::Kind::Pcr:
            return "pcr";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "pat";
}

Roles PidRoles(const ProgramScan& scan) {
    using Kind = PidRole::Kind;
    Roles roles;
    Add(roles, kPatPid, PidRole{Kind::Pat, 0, 0, {}});
    Add(roles, kCatPid, PidRole{Kind::Cat, 0, 0, {}});
    // The PAT can move the NIT, so its PID is asked of the scan.
    Add(roles, scan.NitPid(), PidRole{Kind::Nit, 0, 0, {}});
    // EN 300 468's fixed allocation.
    Add(roles, kSdtPid, PidRole{Kind::SdtBat, 0, 0, {}});
    Add(roles, 0x0012, PidRole{Kind::Eit, 0, 0, {}});
    Add(roles, 0x0013, PidRole{Kind::Rst, 0, 0, {}});
    Add(roles, 0x0014, PidRole{Kind::TdtTot, 0, 0, {}});
    Add(roles, kNullPid, PidRole{Kind::Null, 0, 0, {}});
    for (const ProgramInfo& p : scan.programs) AddProgram(roles, p);
    if (scan.cat) {
        for (const CaDescriptor& ca : CaDescriptorsOf(scan.cat->descriptors)) {
            Add(roles, ca.ca_pid, PidRole{Kind::Emm, 0, ca.ca_system_id, {}});
        }
    }
    return roles;
}

}  // namespace zuvi::ts
