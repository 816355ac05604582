// Samples of one-off events timed across threads: a timestamp published by
// the thread that sees the event, waited for by the timing thread, and the
// percentiles of many such samples. Both builds: the native benchmarks and
// the Windows timing program.
#pragma once

#ifdef _WIN32
#include "platform/platform.h"
#else
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Monotonic nanoseconds, as every timestamp of the benchmarks is taken.
inline int64_t nowNs() {
#ifdef _WIN32
    // The performance counter itself: MinGW's steady_clock is coarser.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / frequency * 1'000'000'000 +
           now.QuadPart % frequency * 1'000'000'000 / frequency;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

constexpr int64_t kNoStamp = INT64_MIN;

// Gives the CPU away: a waiter that the scheduler put on this thread's CPU
// must not be kept from running by the very loop that waits for it.
inline void yieldCpu() {
#ifdef _WIN32
    SwitchToThread();
#else
    sched_yield();
#endif
}

// One step of a spin-wait.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    yieldCpu();
#endif
}
constexpr int64_t kStampWaitNs = 2'000'000'000;

// Spins for the stamp a little (so that a stamp arriving at once is seen at
// once), then yields. kNoStamp on time-out.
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
        yieldCpu();
    }
}

// Lets the thread that was just woken finish its cycle and block in its wait
// again, so that every sample wakes a sleeping thread, as a host's call does.
inline void settle() {
#ifdef _WIN32
    Sleep(1);  // Win32 sleeps whole milliseconds
#else
    const timespec pause{0, 500'000};
    nanosleep(&pause, nullptr);
#endif
}

class Samples {
public:
    explicit Samples(size_t expected) { ns_.reserve(expected); }
    void add(int64_t ns) { ns_.push_back(ns); }
    size_t size() const { return ns_.size(); }

    void clear() { ns_.clear(); }

    // Nearest-rank percentile in nanoseconds; 0 with no samples.
    double percentileNs(double p) {
        if (ns_.empty()) return 0;
        std::sort(ns_.begin(), ns_.end());
        const auto rank =
            static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(ns_.size())));
        const size_t index = rank == 0 ? 0 : std::min(rank, ns_.size()) - 1;
        return static_cast<double>(ns_[index]);
    }

private:
    std::vector<int64_t> ns_;
};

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
    std::vector<int> allowed;
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return pair;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((process >> cpu) & 1) allowed.push_back(cpu);
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return pair;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
    }
#endif
    if (allowed.size() >= 2) {
        pair.waker = allowed[0];
        pair.waiter = allowed[1];
    }
    return pair;
}

inline void pinCurrentThread(int cpu) {
    if (cpu < 0) return;
#ifdef _WIN32
    SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu);
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#endif
}

// Pins the calling thread while it lives, then gives back its old CPUs.
class PinScope {
public:
    explicit PinScope(int cpu) : active_(cpu >= 0) {
        if (!active_) return;
#ifdef _WIN32
        saved_ = SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu);
#else
        CPU_ZERO(&saved_);
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        pinCurrentThread(cpu);
#endif
    }
    ~PinScope() {
        if (!active_) return;
#ifdef _WIN32
        if (saved_ != 0) SetThreadAffinityMask(GetCurrentThread(), saved_);
#else
        pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
#endif
    }
    PinScope(const PinScope&) = delete;
    PinScope& operator=(const PinScope&) = delete;

private:
    bool active_;
#ifdef _WIN32
    DWORD_PTR saved_ = 0;
#else
    cpu_set_t saved_;
#endif
};

inline double seconds(int64_t ns) { return ns > 0 ? static_cast<double>(ns) * 1e-9 : 0.0; }

}  // namespace bench
