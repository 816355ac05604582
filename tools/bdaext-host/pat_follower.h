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

    // The PMT PID of a program in the current version; none when it is not in it.
    std::optional<uint16_t> PmtPidOf(uint16_t program_number) const;

private:
    ts::Pat current_;
    std::map<uint8_t, ts::Pat> parts_;  // sections of a new version so far
};

// One line per program the new version adds, removes or moves to another
// PMT PID, in program order.
std::vector<std::string> PatChanges(const ts::Pat& before, const ts::Pat& after);

}  // namespace zuvi::host
