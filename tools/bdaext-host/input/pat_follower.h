// The PAT as a host follows it while tuned: each new complete version, and
// what it changed for the programs (added, removed, PMT moved).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/ts/tables.h"

namespace zuvi::host {

class PatFollower {
public:
    explicit PatFollower(const ts::Pat& known) : current_(known) {}

    // A section from the PAT PID; true when it completes a new version,
    // which is then current(). Next sections, malformed ones and those of
    // the current version change nothing.
    bool Take(std::span<const uint8_t> section);
    const ts::Pat& current() const { return current_; }

private:
    ts::Pat current_;
    std::map<uint8_t, ts::Pat> parts_;  // sections of a new version so far
};

// The PMT PID the PAT gives a program (its first entry); none when it
// lists no such program.
std::optional<uint16_t> PmtPidIn(const ts::Pat& pat, uint16_t program_number);

// One line per program the new version adds, removes or moves to another
// PMT PID, in program order.
std::vector<std::string> PatChanges(const ts::Pat& before, const ts::Pat& after);

}  // namespace zuvi::host
