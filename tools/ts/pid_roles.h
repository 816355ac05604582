// What each PID of a stream is, by what the scan's tables say of it: the
// PAT, a PMT, an ECM or EMM PID named by a CA descriptor, a stream or PCR
// of a program, the DVB tables' fixed PIDs, or nothing at all.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/ts/program_scan.h"

namespace zuvi::ts {

struct PidRole {
    enum class Kind { Pat, Cat, Nit, SdtBat, Eit, Rst, TdtTot, Null, Pmt, Ecm, Emm, Stream, Pcr };
    Kind kind = Kind::Pat;
    uint16_t program = 0;       // Pmt, Ecm, Stream, Pcr
    uint16_t ca_system_id = 0;  // Ecm, Emm
    std::string stream;         // Stream: what it carries ("H.264")

    bool operator==(const PidRole&) const = default;
};

// The kind's name in JSON: "pat", "pmt", "ecm", "stream"...
const char* PidRoleKey(PidRole::Kind kind);

// Every PID something names, each role once, in the order found: the
// fixed PIDs, then program by program its PMT, ECMs, streams and PCR, then
// the CAT's EMMs.
std::map<uint16_t, std::vector<PidRole>> PidRoles(const ProgramScan& scan);

}  // namespace zuvi::ts
