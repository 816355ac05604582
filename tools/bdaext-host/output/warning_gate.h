// Stream warnings as the user sees them: the first few of each kind on each
// PID, and at the end how many more there were, so that a damaged capture
// does not bury the run under thousands of identical lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/ts/packet_reader.h"

namespace zuvi::host {

class WarningGate {
public:
    explicit WarningGate(uint32_t per_kind_and_pid) : limit_(per_kind_and_pid) {}

    // Whether this warning is shown; every one is counted.
    bool Admit(const ts::Event& warning);

    struct Held {
        ts::EventKind kind;
        int pid;
        uint64_t count;  // not shown
    };
    // What was held back, by kind and PID.
    std::vector<Held> HeldBack() const;

private:
    const uint32_t limit_;
    std::map<std::pair<int, int>, uint64_t> seen_;
};

}  // namespace zuvi::host
