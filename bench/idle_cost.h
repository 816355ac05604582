// What an instance with CI enabled and nothing to do costs, beside its floor:
// a thread that only takes the worker's 200 ms timed wait on an event, on the
// same platform layer in the same process. Both builds.
#pragma once

#include <vector>

#include "bench/rounds.h"
#include "bench/table.h"

namespace bench {

struct IdleCost {
    // Each round's CPU time per second of one idle instance with CI enabled
    // (the figure) and of one bare waiting thread (its floor).
    std::vector<Round> rounds;
    // Under Wine: the wine server's CPU time per second for each of them,
    // beside the process's own; negative when it cannot be read.
    double serverInstanceNsPerSecond = -1;
    double serverFloorNsPerSecond = -1;
    bool measured = false;
    const char* error = nullptr;
};

// Rounds of three windows of windowMs each, in turn: `instances` instances
// with CI enabled, as many bare waiting threads, and neither. Each is the
// process's CPU time over its window less the round's quiet window, per
// instance (or thread) and second. The calling thread sleeps meanwhile;
// under Wine it is to be the process's first thread (its readings are left
// out).
IdleCost measureIdleCost(int instances, int windowMs, int rounds);

// The table's row for it (target 1.5x) and its notes.
void addIdleCost(const IdleCost& cost, std::vector<Row>& rows, std::vector<Note>& notes);

}  // namespace bench
