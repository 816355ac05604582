// How long the CI worker takes to act on what a host thread posted, against
// the bare round trip of the mechanism it rests on.
//
// A figure: the host's thread calls the operation; the timestamp right
// before the call is the start, and the timestamp taken on the worker's
// thread in the host's StartSectionFilter hook (or the card's hook for the
// send-PMT command) is the end. The floor, measured the same way: a
// manual-reset event of the platform layer, set by the benchmark's thread,
// and a thread of CreateThread that waits on it with WaitForSingleObject
// (with the worker's 200 ms time-out, so it takes the same timed wait),
// stamps the moment its wait returns, resets the event and stamps again.
// The rows are judged against the second stamp: a worker of this mailbox
// must reset its manual-reset event before it reads the command, so the
// wake and that reset are the mechanism's, not the plug-in's (under Wine
// each is a request to the server, and against the bare wake alone a
// figure sits near 2x by construction). Floor and figure samples alternate in
// one loop, so both see the same machine at the same time, and each sample
// starts with its thread asleep in its wait. The samples come in rounds, and
// each round's p50 and p99 are set against its floor's (bench/rounds.h):
// the row is the median of those ratios.
//
// The waking thread and the woken one are pinned to two different CPUs.
// Left to the scheduler, a waiter is often woken on the waker's CPU, where
// it preempts the waker inside SetEvent, and the sample says where the
// threads ran rather than what the code costs (bench/README.md says why no
// unpinned figure is shown). The samples are taken in bench/worker_rig.cpp, which the
// Windows timing program shares.
//
// What a figure holds beyond its floor: the worker's mailbox handling (read
// the command, take the CA PMT claim) and the test kit's
// recording of the host call or card command before its hook runs.
#include <benchmark/benchmark.h>

#include "bench/sampling.h"
#include "bench/summary.h"
#include "bench/worker_rig.h"

namespace bench {

namespace {

// Ten rounds of 300 samples of each: a round takes about half a second.
constexpr LatencyPlan kPlan{10, 300};

void latency(benchmark::State& state, LatencyRounds (*sample)(const LatencyPlan&)) {
    for (auto _ : state) {
        const int64_t start = nowNs();
        const LatencyRounds run = sample(kPlan);
        if (run.error != nullptr) {
            state.SkipWithError(run.error);
            return;
        }
        state.SetIterationTime(seconds(nowNs() - start));
        reportRounds(state, "p50", run.p50);
        reportRounds(state, "p99", run.p99);
        reportRounds(state, "p50_bare", run.p50BareWake);
    }
}

void registerLatency(const std::string& name, LatencyRounds (*sample)(const LatencyPlan&),
                     const std::string& what) {
    // The rounds are the repetitions: one run holds them all.
    benchmark::RegisterBenchmark(name.c_str(), latency, sample)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    addRoundsFigure(what + ", p50", name, "p50", "event set -> woken, then reset, p50", 2.0);
    addRoundsFigure(what + ", p99", name, "p99", "event set -> woken, then reset, p99", 4.0);
    addRoundsFigure(what + ", p50", name, "p50_bare", "event set -> waiter woken, p50", kForScale);
}

}  // namespace

void registerLatencyBenchmarks() {
    registerLatency("latency/SetService_to_StartSectionFilter", sampleSetServiceLatency,
                    "SetService call -> StartSectionFilter");
    registerLatency("latency/OnSection_to_send_PMT", sampleOnSectionLatency,
                    "OnSection call -> send-PMT command");
}

}  // namespace bench
