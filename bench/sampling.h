// Samples of one-off events timed across threads: a timestamp published by
// the thread that sees the event, waited for by the benchmark's thread, and
// the percentiles of many such samples.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_rig.h"

namespace bench {

constexpr int64_t kNoStamp = INT64_MIN;

// One step of a spin-wait.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
constexpr int64_t kStampWaitNs = 2'000'000'000;

// Spins for the stamp a little (so that a stamp arriving at once is seen at
// once), then yields: a waiter that the scheduler put on this thread's CPU
// must not be kept from running by the very loop that waits for it.
// kNoStamp on time-out.
inline int64_t awaitStamp(const std::atomic<int64_t>& stamp) {
    const int64_t start = nowNs();
    for (long spins = 0;; ++spins) {
        const int64_t value = stamp.load(std::memory_order_acquire);
        if (value != kNoStamp) return value;
        if (spins < 1000) {
            cpuRelax();
            continue;
        }
        if (nowNs() - start > kStampWaitNs) return kNoStamp;
        std::this_thread::yield();
    }
}

// Lets the thread that was just woken finish its cycle and block in its wait
// again, so that every sample wakes a sleeping thread, as a host's call does.
inline void settle() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

class Samples {
public:
    explicit Samples(size_t expected) { ns_.reserve(expected); }
    void add(int64_t ns) { ns_.push_back(ns); }
    size_t size() const { return ns_.size(); }

    // Nearest-rank percentile in microseconds.
    double percentileUs(double p) {
        if (ns_.empty()) return 0;
        std::sort(ns_.begin(), ns_.end());
        const auto rank =
            static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(ns_.size())));
        const size_t index = rank == 0 ? 0 : std::min(rank, ns_.size()) - 1;
        return static_cast<double>(ns_[index]) / 1000.0;
    }

private:
    std::vector<int64_t> ns_;
};

// p50 and p99 of a figure and of its floor, and their ratios.
inline void reportPercentiles(benchmark::State& state, Samples& figure, Samples& floor) {
    const double p50 = figure.percentileUs(50);
    const double p99 = figure.percentileUs(99);
    const double floorP50 = floor.percentileUs(50);
    const double floorP99 = floor.percentileUs(99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["floor_p50_us"] = floorP50;
    state.counters["floor_p99_us"] = floorP99;
    state.counters["ratio_p50"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["ratio_p99"] = floorP99 > 0 ? p99 / floorP99 : 0;
}

// The first two CPUs this process may run on; -1 where there are fewer, or
// when ZUVI_BENCH_PIN=0 asks for no pinning.
struct CpuPair {
    int waker = -1;
    int waiter = -1;
};

inline CpuPair cpuPair() {
    CpuPair pair;
    const char* pin = std::getenv("ZUVI_BENCH_PIN");
    if (pin != nullptr && std::string(pin) == "0") return pair;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return pair;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (pair.waker < 0) {
            pair.waker = cpu;
        } else {
            pair.waiter = cpu;
            break;
        }
    }
    return pair;
}

inline void pinCurrentThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Pins the calling thread while it lives, then gives back its old CPUs.
class PinScope {
public:
    explicit PinScope(int cpu) : active_(cpu >= 0) {
        CPU_ZERO(&saved_);
        if (!active_) return;
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        pinCurrentThread(cpu);
    }
    ~PinScope() {
        if (active_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    PinScope(const PinScope&) = delete;
    PinScope& operator=(const PinScope&) = delete;

private:
    bool active_;
    cpu_set_t saved_;
};

inline double seconds(int64_t ns) { return ns > 0 ? static_cast<double>(ns) * 1e-9 : 0.0; }

}  // namespace bench
