// The PID map as an analyser shows it: per PID, its packets and bitrate,
// its share of scrambled packets by key, its continuity errors, and what it
// is by the tables.
#pragma once

#include <string>

#include "tools/bdaext-host/output/timeline.h"
#include "tools/ts/pid_roles.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

// "PMT of program 1", "ECM of CA system 0x0B00 (program 1)", "referenced by nothing"...
std::string PidRoleText(const ts::PidRole& role);

// Every PID that had a packet in the scan, in PID order.
Event PidMapEvent(const ts::ProgramScan& scan);

// "4.52 Mb/s", "38.4 kb/s", "512 b/s".
std::string BitrateText(uint64_t bits_per_second);

}  // namespace zuvi::host
