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
// CiStatusMsg 540, MmiMenuMsg 27,160 bytes), is timed on the worker's own
// thread and CPU, in the held wait after a round's last poll: 100 samples,
// each a batch of eight fills, hot, per fill, while each poll runs once per
// release of the worker: a strict floor. On the same CPU, since the CPUs of
// a shared (or virtual) machine need not run alike at the same moment; not
// between polls, where the fills would push the poll's own records out of
// the worker's cache. Polls come in rounds, each round's p50 share set
// against the p50 of the floor samples that follow it (bench/rounds.h): the
// row is the median of those ratios, so that a busy spell of the machine
// meets a figure and its floor alike.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench/host_rig.h"
#include "bench/mmi_records.h"
#include "bench/rounds.h"
#include "bench/sampling.h"
#include "bench/summary.h"
#include "plugin/corvanta_bda_ext.h"
#include "testkit/worker_stepper.h"

namespace bench {

namespace {

// Twenty rounds of 100 polls, then as many floor samples.
constexpr int kRounds = 20;
constexpr int kPollsPerRound = 100;
constexpr int kFillsPerFloor = 8;

// One floor sample: a batch of zero-fills, hot, per fill.
int64_t floorSampleNs() {
    const int64_t start = nowNs();
    for (int i = 0; i < kFillsPerFloor; ++i) zeroFillPollRecords();
    return (nowNs() - start) / kFillsPerFloor;
}

// On the worker's thread: where each cycle begins and ends, and the time
// spent inside the card's calls between. Pins the worker on its first wait,
// and takes a round's floor samples in a wait when asked to.
class PollClock final : public testkit::WorkerStepperObserver, public testkit::SetTimer {
public:
    explicit PollClock(int workerCpu) : workerCpu_(workerCpu) {}

    void holding() override {
        const int64_t now = nowNs();
        if (!pinned_) pinCurrentThread(workerCpu_);
        pinned_ = true;
        held_ = now;
        Samples* const floor = floor_.exchange(nullptr);
        while (floor != nullptr && floor->size() < kPollsPerRound) floor->add(floorSampleNs());
    }
    void resuming() override {
        inCard_ = 0;
        resumed_ = nowNs();
    }
    int64_t now() override { return nowNs(); }
    void timed(int64_t entered, int64_t left) override { inCard_ += left - entered; }

    // At the end of the next cycle, before the stepper holds the worker
    // again, fills the (empty) samples with a round's floor.
    void takeFloor(Samples& into) { floor_.store(&into); }

    // The last cycle, once the stepper has it held again.
    int64_t cycleNs() const { return held_ - resumed_; }
    int64_t inCardNs() const { return inCard_; }

private:
    const int workerCpu_;
    std::atomic<Samples*> floor_{nullptr};
    bool pinned_ = false;
    int64_t resumed_ = 0;
    int64_t held_ = 0;
    int64_t inCard_ = 0;
};

// One round's samples.
struct PollRound {
    Samples polls{kPollsPerRound};
    Samples shares{kPollsPerRound};
    Samples inCard{kPollsPerRound};
    Samples floors{kPollsPerRound};

    void clear() {
        polls.clear();
        shares.clear();
        inCard.clear();
        floors.clear();
    }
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
    PollRound round;
    std::vector<Round> whole;
    std::vector<Round> share;
    std::vector<double> card;
    for (auto _ : state) {
        const int64_t start = nowNs();
        // Round -1 is a warm-up: the recordings' first growth, cold caches.
        for (int r = -1; ok && r < kRounds; ++r) {
            round.clear();
            for (int i = 0; i < kPollsPerRound; ++i) {
                const size_t menus = menusSeen();
                if (i == kPollsPerRound - 1) clock.takeFloor(round.floors);
                if (!stepper.step() || menusSeen() == menus) {
                    ok = false;
                    break;
                }
                const int64_t cycle = clock.cycleNs();
                round.polls.add(cycle);
                round.shares.add(cycle - clock.inCardNs());
                round.inCard.add(clock.inCardNs());
            }
            // The recordings would otherwise grow with every poll.
            rig.host.clearCalls();
            rig.card.clearCommands();
            if (r < 0) continue;
            const double floorNs = round.floors.percentileNs(50);
            whole.push_back({round.polls.percentileNs(50), floorNs});
            share.push_back({round.shares.percentileNs(50), floorNs});
            card.push_back(round.inCard.percentileNs(50));
        }
        state.SetIterationTime(seconds(nowNs() - start));
    }
    stepper.release();
    rig.card.setSetTimer(nullptr);  // the worker and this thread may both call it now
    if (!ok) {
        state.SkipWithError("the worker did not poll");
        return;
    }
    reportRounds(state, "poll", whole);
    reportRounds(state, "plugin", share);
    state.counters["card_p50_us"] = medianOf(card) / 1000;
}

}  // namespace

void registerMmiPollBenchmarks() {
    const char* const recorded = "mmi/poll_full_menu/recording_host";
    const char* const stamped = "mmi/poll_full_menu/stamping_host";
    for (const bool recording : {true, false}) {
        // The rounds are the repetitions: one run holds them all.
        benchmark::RegisterBenchmark(recording ? recorded : stamped, mmiPoll, recording)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Only the last row measures the plug-in alone; the first two carry the
    // test kit's recording host or card simulator too, and stand for scale.
    const char* const floor = "zero-filling its records, p50";
    addRoundsFigure("MMI poll, 9-item menu, through the recording host, p50", recorded, "poll",
                    floor, kForScale);
    addRoundsFigure("MMI poll, 9-item menu, stamping host, card included, p50", stamped, "poll",
                    floor, kForScale);
    addRoundsFigure("MMI poll, 9-item menu, the plug-in's share, p50", stamped, "plugin", floor,
                    4.0);
    addReference("  the card's share of a poll, p50", {stamped, "card_p50_us"});
}

}  // namespace bench
