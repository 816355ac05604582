// One MMI poll of the CI worker, with a module presenting a full menu of
// nine items, against zero-filling the records such a poll builds.
//
// The worker polls on the time-out of its 200 ms wait. Rather than wait for
// that, the test kit's worker stepper holds the worker's wait until the
// benchmark lets one cycle go, and the wait then times out at once: the
// worker runs its poll exactly as on a real time-out, on the real tick
// count. The held worker spins rather than sleeps, so that each poll starts
// on a CPU that is awake, as the floor's loop runs on one: what is timed is
// the poll's code, not how fast the machine wakes an idle CPU (the latency
// figures time that). The worker is pinned on its first wait, so that its
// caches stay its own from one poll to the next.
//
// A poll is timed on the worker's thread from its wait's return to its next
// wait's entry, both stamped by the stepper: the whole cycle, with the
// device commands of the poll (state, MMI object, state again), the status
// report and the menu. The card simulator stamps the entry and the return of
// each of its Set calls on the same clock, and the plug-in's share of a poll
// is that poll's cycle less the time inside the card's calls within it: per
// poll, so that a card cold or slow in one poll is taken off that very poll.
// What the card charges a poll (it records every command, under its lock)
// is no cost of the plug-in, nor does the card's warm speed in a loop of its
// own tell what it cost in a poll. Left in the share: the stamping host's two
// calls, which only store and count, and about one clock read per card call
// (the part of its two reads outside its span), so the share errs against
// the plug-in.
//
// The poll is also run through the recording host, which copies the 540-byte
// status and the 27,160-byte menu twice over, card included: for scale.
//
// The floor, memset of the records (MmiObject 1684, CiState 48 twice,
// CiStatusMsg 540, MmiMenuMsg 27,160 bytes), runs hot in a tight loop, while
// each poll runs once per release of the worker: a strict floor.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/host_rig.h"
#include "bench/mmi_records.h"
#include "bench/sampling.h"
#include "bench/summary.h"
#include "plugin/corvanta_bda_ext.h"
#include "testkit/worker_stepper.h"

namespace bench {

namespace {

constexpr int kPolls = 2000;

// On the worker's thread: where each cycle begins and ends, and the time
// spent inside the card's calls between. Pins the worker on its first wait.
class PollClock final : public testkit::WorkerStepperObserver, public testkit::SetTimer {
public:
    explicit PollClock(int workerCpu) : workerCpu_(workerCpu) {}

    void holding() override {
        const int64_t now = nowNs();
        if (!pinned_) pinCurrentThread(workerCpu_);
        pinned_ = true;
        held_ = now;
    }
    void resuming() override {
        inCard_ = 0;
        resumed_ = nowNs();
    }
    int64_t now() override { return nowNs(); }
    void timed(int64_t entered, int64_t left) override { inCard_ += left - entered; }

    // The last cycle, once the stepper has it held again.
    int64_t cycleNs() const { return held_ - resumed_; }
    int64_t inCardNs() const { return inCard_; }

private:
    const int workerCpu_;
    bool pinned_ = false;
    int64_t resumed_ = 0;
    int64_t held_ = 0;
    int64_t inCard_ = 0;
};

void mmiPoll(benchmark::State& state, bool recordingHost) {
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    PollClock clock(cpus.waiter);
    testkit::WorkerStepperOptions options;
    options.fakeTick = false;
    options.spin = true;
    options.observer = &clock;
    testkit::WorkerStepper stepper(0, options);
    StampingHost stampingHost;
    HostRig rig(recordingHost ? nullptr : &stampingHost);
    if (rig.instance == nullptr || rig.instance->EnableCi(1) == 0) {
        state.SkipWithError("no instance with CI");
        return;
    }
    rig.card.setMmiObject(fullMenu());
    // OpenMmi posts a state read: let the worker serve it before polling.
    bool ok = rig.instance->OpenMmi(0) != 0 && stepper.step();
    rig.card.setSetTimer(&clock);
    auto menusSeen = [&] {
        return recordingHost ? rig.host.count(testkit::HostEntry::OnMmiMenu)
                             : static_cast<size_t>(stampingHost.menus());
    };
    Samples polls(kPolls);
    Samples shares(kPolls);
    Samples inCard(kPolls);
    for (auto _ : state) {
        const size_t menus = menusSeen();
        if (!ok || !stepper.step() || menusSeen() == menus) {
            ok = false;
            break;
        }
        const int64_t cycle = clock.cycleNs();
        state.SetIterationTime(seconds(cycle));
        polls.add(cycle);
        shares.add(cycle - clock.inCardNs());
        inCard.add(clock.inCardNs());
        if (polls.size() % 256 == 0) {
            rig.host.clearCalls();
            rig.card.clearCommands();
        }
    }
    stepper.release();
    rig.card.setSetTimer(nullptr);  // the worker and this thread may both call it now
    if (!ok) {
        state.SkipWithError("the worker did not poll");
        return;
    }
    state.counters["p50_us"] = polls.percentileUs(50);
    state.counters["p99_us"] = polls.percentileUs(99);
    state.counters["plugin_p50_us"] = shares.percentileUs(50);
    state.counters["card_p50_us"] = inCard.percentileUs(50);
}

void zeroFillRecords(benchmark::State& state) {
    const PinScope pin(cpuPair().waiter);  // on the CPU the polls ran on
    for (auto _ : state) {
        zeroFillPollRecords();
        benchmark::ClobberMemory();
    }
}

}  // namespace

void registerMmiPollBenchmarks() {
    const char* const recorded = "mmi/poll_full_menu/recording_host";
    const char* const stamped = "mmi/poll_full_menu/stamping_host";
    const char* const floor = "mmi/zero_fill_records";
    for (const bool recording : {true, false}) {
        benchmark::RegisterBenchmark(recording ? recorded : stamped, mmiPoll, recording)
            ->Iterations(kPolls)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(floor, zeroFillRecords)->Unit(benchmark::kMicrosecond);
    // Only the last row measures the plug-in alone; the first two carry the
    // test kit's recording host or card simulator too, and stand for scale.
    addFigure({"MMI poll, 9-item menu, through the recording host, p50",
               {recorded, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               kForScale});
    addFigure({"MMI poll, 9-item menu, stamping host, card included, p50",
               {stamped, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               kForScale});
    addFigure({"MMI poll, 9-item menu, the plug-in's share, p50",
               {stamped, "plugin_p50_us"},
               "zero-filling its records",
               {floor, ""},
               4.0});
    addReference("  the card's share of a poll, p50", {stamped, "card_p50_us"});
}

}  // namespace bench
