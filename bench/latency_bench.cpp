// How long the CI worker takes to act on what a host thread posted, against
// the bare round trip of the mechanism it rests on.
//
// A figure: the host's thread calls the operation; the timestamp right
// before the call is the start, and the timestamp taken on the worker's
// thread in the host's StartSectionFilter hook (or the card's hook for the
// send-PMT command) is the end. The floor, measured the same way: a
// manual-reset event of the platform layer, set by the benchmark's thread,
// and a thread of CreateThread that waits on it with WaitForSingleObject
// (with the worker's 200 ms time-out, so it takes the same timed wait) and
// stamps the moment its wait returns. Floor and figure samples alternate in
// one loop, so both see the same machine at the same time, and each sample
// starts with its thread asleep in its wait.
//
// The waking thread and the woken one are pinned to two different CPUs.
// Left to the scheduler, a waiter is often woken on the waker's CPU, where
// it preempts the waker inside SetEvent, and the sample says where the
// threads ran rather than what the code costs (bench/README.md says why no
// unpinned figure is shown). The samples are taken in bench/worker_rig.cpp, which the
// Windows timing program shares.
//
// What a figure holds beyond its floor: the worker's mailbox handling (reset
// the event, read the command, take the CA PMT claim) and the test kit's
// recording of the host call or card command before its hook runs.
#include <benchmark/benchmark.h>

#include "bench/sampling.h"
#include "bench/summary.h"
#include "bench/worker_rig.h"

namespace bench {

namespace {

constexpr int kSamples = 2000;

void latency(benchmark::State& state, LatencySamples (*sample)(int)) {
    for (auto _ : state) {
        const int64_t start = nowNs();
        LatencySamples run = sample(kSamples);
        if (run.error != nullptr) {
            state.SkipWithError(run.error);
            return;
        }
        state.SetIterationTime(seconds(nowNs() - start));
        state.counters["p50_us"] = run.figure.percentileUs(50);
        state.counters["p99_us"] = run.figure.percentileUs(99);
        state.counters["floor_p50_us"] = run.floor.percentileUs(50);
        state.counters["floor_p99_us"] = run.floor.percentileUs(99);
    }
}

void registerLatency(const std::string& name, LatencySamples (*sample)(int),
                     const std::string& what) {
    benchmark::RegisterBenchmark(name.c_str(), latency, sample)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    addFigure({what + ", p50",
               {name, "p50_us"},
               "event set -> waiter woken, p50",
               {name, "floor_p50_us"},
               2.0});
    addFigure({what + ", p99",
               {name, "p99_us"},
               "event set -> waiter woken, p99",
               {name, "floor_p99_us"},
               4.0});
}

}  // namespace

void registerLatencyBenchmarks() {
    registerLatency("latency/SetService_to_StartSectionFilter", sampleSetServiceLatency,
                    "SetService call -> StartSectionFilter");
    registerLatency("latency/OnSection_to_send_PMT", sampleOnSectionLatency,
                    "OnSection call -> send-PMT command");
}

}  // namespace bench
