// The programs of a stream as the simulator lists them: PAT entry, SDT
// names, PCR, version, CA descriptors with their CA_system_ID range, each
// stream by what it carries and how it is scrambled; and the CAT.
#pragma once

#include <string>
#include <vector>

#include "tools/bdaext-host/output/timeline.h"
#include "tools/ts/program_scan.h"

namespace zuvi::host {

// "257", or "257 \"Name\"" when the SDT names it.
std::string ProgramLabel(const ts::ProgramInfo& program);

// `transport_stream_id`: of the PAT that lists the program; with each
// stream's scrambling as the scan saw it.
Event ProgramEvent(const ts::ProgramInfo& program, uint16_t transport_stream_id, bool selected,
                   const ts::ScramblingSeen& scrambling);

// The CAT's EMM PIDs, each with its CA system and the range that lies in,
// and any CA descriptor too short to be one.
Event CatEvent(const ts::Cat& cat);

// The NIT's network: its name when it has one, network_id, the PID it came on.
Event NetworkEvent(const ts::Nit& nit, uint16_t pid);

// What a new version of a PMT changed besides its version: PCR PID, CA
// descriptors, streams added, removed or changed; one line each.
std::vector<std::string> PmtChanges(const ts::Pmt& before, const ts::Pmt& after);

}  // namespace zuvi::host
