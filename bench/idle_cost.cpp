/*
 * Creates every instance first, then takes the process's CPU time over one window before CI is
 * enabled and one after, so that what the process spends anyway cancels out. A failure on the way
 * returns early with measured still false.
 */
#include "bench/idle_cost.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/host_rig.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <ctime>
#endif

namespace bench {

namespace {

// User and kernel time of this process, in ns.
int64_t processCpuNs() {
#ifdef _WIN32
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ns = [](const FILETIME& t) {
        // FILETIME counts units of 100 ns in two 32-bit halves: 10,000 units are 1,000,000 ns.
        return ((int64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 100;
    };
    return ns(kernel) + ns(user);
#else
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return -1;
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
#endif
}

int64_t cpuOver(int windowMs) {
    const int64_t before = processCpuNs();
    Sleep(static_cast<DWORD>(windowMs));
    const int64_t after = processCpuNs();
    return before < 0 || after < 0 ? -1 : after - before;
}

}  // namespace

IdleCost measureIdleCost(int instances, int windowMs) {
    IdleCost cost;
    std::vector<std::unique_ptr<HostRig>> rigs;
    for (int i = 0; i < instances; ++i) {
        // Held by pointer because the instance is given the address of its rig's host, which must
        // not move as the vector grows.
        rigs.push_back(std::make_unique<HostRig>());
        if (rigs.back()->instance == nullptr) return cost;
    }
    const int64_t quiet = cpuOver(windowMs);
    for (auto& rig : rigs) {
        if (rig->instance->EnableCi(1) == 0 || rig->instance->IsCiEnabled() == 0) return cost;
    }
    Sleep(300);  // past the workers' start
    const int64_t idle = cpuOver(windowMs);
    for (auto& rig : rigs) rig->instance->EnableCi(0);
    if (quiet < 0 || idle < 0) return cost;
    const double perInstanceNs = static_cast<double>(idle - quiet) / instances;
    // With 16 instances and 3000 ms, a difference of 4.8 ms is 300 us each, or 100 us per second.
    cost.cpuUsPerSecond = perInstanceNs / 1000.0 / (windowMs / 1000.0);
    cost.measured = true;
    return cost;
}

}  // namespace bench
