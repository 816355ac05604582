// What an instance with CI enabled and nothing to do costs: its worker wakes
// every 200 ms to find no work. Both builds.
#pragma once

namespace bench {

struct IdleCost {
    double cpuUsPerSecond = 0;  // CPU time of one idle instance per second
    bool measured = false;
};

// The process's CPU time over windowMs with `instances` idle instances whose
// CI is enabled, less the same window with their CI disabled, per instance.
// The calling thread sleeps meanwhile.
IdleCost measureIdleCost(int instances, int windowMs);

}  // namespace bench
