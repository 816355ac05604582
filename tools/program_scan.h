// What a host learns before it tunes: the programs of the PAT and the PMT of
// each, from one pass over the start of a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/psi.h"
#include "tools/ts_reader.h"

namespace zuvi::ts {

struct ProgramInfo {
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    std::optional<Pmt> pmt;  // the first applicable PMT section seen
};

struct ProgramScan {
    std::optional<Pat> pat;             // all its sections merged; section numbers of the first
    std::vector<ProgramInfo> programs;  // in PAT order
    std::vector<Event> events;          // of the stream and of sections that do not parse
    uint64_t packets = 0;

    const ProgramInfo* Find(uint16_t program_number) const;
};

// Reads until the PAT is complete and every program in it has its PMT, or
// until the data ends. Sections with current_next_indicator 0 are skipped.
ProgramScan ScanPrograms(ByteSource& source);

}  // namespace zuvi::ts
