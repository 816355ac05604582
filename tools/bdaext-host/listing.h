// The programs of a stream as the simulator lists them: PAT entry, SDT
// names, PCR, version, CA descriptors with their CA_system_ID range, and
// each stream by what it carries.
#pragma once

#include <string>
#include <vector>

#include "tools/bdaext-host/timeline.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

// "257", or "257 \"Name\"" when the SDT names it.
std::string ProgramLabel(const ts::ProgramInfo& program);

Event ProgramEvent(const ts::ProgramInfo& program, bool selected);

// What a new version of a PMT changed: version, PCR PID, CA descriptors,
// streams added, removed or changed; one line each.
std::vector<std::string> PmtChanges(const ts::Pmt& before, const ts::Pmt& after);

}  // namespace zuvi::host
