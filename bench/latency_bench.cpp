// How long the CI worker takes to act on what a host thread posted, against
// the bare round trip of the mechanism it rests on.
//
// A figure: the host's thread calls the operation; the timestamp right after
// the call returns is the start, and the timestamp taken on the worker's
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
// it preempts the waker inside SetEvent: the call then returns after the
// wake, a sample goes negative, and its sign says where the threads ran
// rather than what the code costs. The same runs unpinned are reported
// beside for what a host may meet.
//
// What a figure holds beyond its floor: the worker's mailbox handling (reset
// the event, read the command, take the CA PMT claim) and the test kit's
// recording of the host call or card command before its hook runs.
#include <benchmark/benchmark.h>

#include <atomic>

#include "bench/host_rig.h"
#include "bench/pmt_sections.h"
#include "bench/sampling.h"
#include "bench/summary.h"
#include "platform/platform.h"
#include "plugin/corvanta_bda_ext.h"

namespace bench {

namespace {

constexpr int kSamples = 2000;

class FloorWaker {
public:
    explicit FloorWaker(int cpu)
        : cpu_(cpu),
          event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),  // before the thread: it waits on it
          thread_(event_ == nullptr
                      ? nullptr
                      : CreateThread(nullptr, 0, &FloorWaker::main, this, 0, nullptr)) {}
    ~FloorWaker() {
        if (thread_ != nullptr) {
            stop_.store(true);
            SetEvent(event_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        if (event_ != nullptr) CloseHandle(event_);
    }
    FloorWaker(const FloorWaker&) = delete;
    FloorWaker& operator=(const FloorWaker&) = delete;

    bool ready() const { return thread_ != nullptr; }

    // From SetEvent's return to the waiter's wake, in ns; kNoStamp on time-out.
    int64_t roundTrip() {
        woke_.store(kNoStamp);
        SetEvent(event_);
        const int64_t set = nowNs();
        const int64_t woke = awaitStamp(woke_);
        return woke == kNoStamp ? kNoStamp : woke - set;
    }

private:
    static DWORD WINAPI main(LPVOID parameter) {
        auto* self = static_cast<FloorWaker*>(parameter);
        pinCurrentThread(self->cpu_);
        for (;;) {
            if (WaitForSingleObject(self->event_, kWorkerWaitMs) != WAIT_OBJECT_0) continue;
            const int64_t woke = nowNs();
            ResetEvent(self->event_);
            if (self->stop_.load()) return 0;
            self->woke_.store(woke, std::memory_order_release);
        }
    }

    // In this order: the thread starts last, with everything it reads made.
    const int cpu_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> woke_{kNoStamp};
    HANDLE event_;
    HANDLE thread_;
};

ServiceRecord serviceOf(const BenchSection& section, uint16_t pmtPid) {
    return testkit::ServiceRecordBuilder()
        .programNumber(section.programNumber)
        .pmtPid(pmtPid)
        .primaryPid(static_cast<uint16_t>(section.firstPid))
        .trackPid(0, static_cast<uint16_t>(section.secondPid))
        .selectedTrack(0)
        .build();
}

// The rig with CI enabled and the stamps its hooks publish.
struct WorkerRig {
    HostRig rig;
    const int cpu;                           // where the worker is pinned, -1: anywhere
    std::atomic<int64_t> started{kNoStamp};  // StartSectionFilter, on the worker
    std::atomic<int64_t> sent{kNoStamp};     // the send-PMT command, on the worker

    explicit WorkerRig(int workerCpu) : cpu(workerCpu) {}

    // CI enabled, and the worker pinned through a first section request.
    bool start(const ServiceRecord& record) {
        if (rig.instance == nullptr || rig.instance->EnableCi(1) == 0) return false;
        rig.host.setHook(testkit::HostEntry::StartSectionFilter, [this](const testkit::HostCall&) {
            thread_local bool pinned = false;
            if (!pinned) pinCurrentThread(cpu);
            pinned = true;
            started.store(nowNs(), std::memory_order_release);
        });
        rig.card.setHook([this](const testkit::RecordedCommand& command) {
            if (command.code == QORLIX_IOCTL_CI_SEND_PMT) {
                sent.store(nowNs(), std::memory_order_release);
            }
        });
        if (rig.instance->IsCiEnabled() == 0) return false;
        rig.instance->SetService(&record, 1);
        return awaitStamp(started) != kNoStamp;
    }
    ~WorkerRig() {
        rig.host.setHook(testkit::HostEntry::StartSectionFilter, nullptr);
        rig.card.setHook(nullptr);
    }
    // The recordings would otherwise grow with every sample.
    void forget() {
        rig.host.clearCalls();
        rig.card.clearCommands();
    }
};

void setServiceToStartSectionFilter(benchmark::State& state, bool pinned) {
    const CpuPair cpus = pinned ? cpuPair() : CpuPair{};
    const PinScope pin(cpus.waker);
    const ServiceRecord record = serviceOf(capturedSections()[0], 0xA0);
    WorkerRig worker(cpus.waiter);
    FloorWaker floor(cpus.waiter);
    if (!worker.start(record) || !floor.ready()) {
        state.SkipWithError("no instance with CI, or no floor thread");
        return;
    }
    Samples figure(kSamples);
    Samples floorSamples(kSamples);
    for (auto _ : state) {
        settle();
        const int64_t floorNs = floor.roundTrip();

        settle();
        worker.started.store(kNoStamp);
        worker.rig.instance->SetService(&record, 1);
        const int64_t returned = nowNs();
        const int64_t started = awaitStamp(worker.started);
        if (floorNs == kNoStamp || started == kNoStamp) {
            state.SkipWithError("no wake within 2 s");
            return;
        }
        state.SetIterationTime(seconds(started - returned));
        figure.add(started - returned);
        floorSamples.add(floorNs);
        if (figure.size() % 256 == 0) worker.forget();
    }
    reportPercentiles(state, figure, floorSamples);
}

void onSectionToSendPmt(benchmark::State& state, bool pinned) {
    const CpuPair cpus = pinned ? cpuPair() : CpuPair{};
    const PinScope pin(cpus.waker);
    const BenchSection& section = capturedSections()[0];
    const ServiceRecord record = serviceOf(section, 0xA0);
    WorkerRig worker(cpus.waiter);
    FloorWaker floor(cpus.waiter);
    if (!worker.start(record) || !floor.ready()) {
        state.SkipWithError("no instance with CI, or no floor thread");
        return;
    }
    const auto length = static_cast<int32_t>(section.bytes.size());
    Samples figure(kSamples);
    Samples floorSamples(kSamples);
    for (auto _ : state) {
        settle();
        const int64_t floorNs = floor.roundTrip();

        // A new selection, so that the next matching section is taken.
        worker.started.store(kNoStamp);
        worker.rig.instance->SetService(&record, 1);
        const bool requested = awaitStamp(worker.started) != kNoStamp;

        settle();
        worker.sent.store(kNoStamp);
        worker.rig.instance->OnSection(section.bytes.data(), length);
        const int64_t returned = nowNs();
        const int64_t sent = awaitStamp(worker.sent);
        if (floorNs == kNoStamp || !requested || sent == kNoStamp) {
            state.SkipWithError("no wake within 2 s");
            return;
        }
        state.SetIterationTime(seconds(sent - returned));
        figure.add(sent - returned);
        floorSamples.add(floorNs);
        if (figure.size() % 256 == 0) worker.forget();
    }
    reportPercentiles(state, figure, floorSamples);
}

void addLatencyFigures(const std::string& what, const std::string& benchmark) {
    addFigure({what + ", p50",
               {benchmark, "p50_us"},
               "event set -> waiter woken, p50",
               {benchmark, "floor_p50_us"},
               2.0});
    addFigure({what + ", p99",
               {benchmark, "p99_us"},
               "event set -> waiter woken, p99",
               {benchmark, "floor_p99_us"},
               4.0});
}

void addUnpinnedReferences(const std::string& what, const std::string& benchmark) {
    for (const char* p : {"p50", "p99"}) {
        addReference("  unpinned: " + what + ", " + p, {benchmark, std::string(p) + "_us"});
        addReference("  unpinned: its floor, " + std::string(p),
                     {benchmark, "floor_" + std::string(p) + "_us"});
    }
}

void registerLatency(const std::string& name, void (*run)(benchmark::State&, bool),
                     const std::string& what) {
    for (const bool pinned : {true, false}) {
        const std::string benchmark = name + (pinned ? "" : "_unpinned");
        benchmark::RegisterBenchmark(benchmark.c_str(), run, pinned)
            ->Iterations(kSamples)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        if (pinned) {
            addLatencyFigures(what, benchmark);
        } else {
            addUnpinnedReferences(what, benchmark);
        }
    }
}

}  // namespace

void registerLatencyBenchmarks() {
    registerLatency("latency/SetService_to_StartSectionFilter", setServiceToStartSectionFilter,
                    "SetService return -> StartSectionFilter");
    registerLatency("latency/OnSection_to_send_PMT", onSectionToSendPmt,
                    "OnSection return -> send-PMT command");
}

}  // namespace bench
