// One MMI poll of the CI worker, with a module presenting a full menu of
// nine items, against zero-filling the records such a poll builds.
//
// The worker polls on the time-out of its 200 ms wait. Rather than wait for
// that, a wait hook of the platform layer holds the worker's wait until the
// benchmark lets one cycle go, and the wait then times out at once: the
// worker runs its poll exactly as on a real time-out. A poll is timed from
// its first state read reaching the card (the card's hook) to the host's
// OnMmiMenu returning (the host's hook, the last thing before the return),
// both stamped on the worker's thread. That covers the device commands of
// the poll (state, MMI object, state again), the status report and the menu.
//
// It also covers the test kit's recording of each of them: the card copies
// every command, and the recording host copies the 540-byte status and the
// 27,160-byte menu twice over. So the poll is measured twice: through the
// recording host, and through a host that only takes its timestamp. The
// card's share (the poll's three commands sent to it straight from this
// thread) is measured apart, and the second poll less that share is the
// plug-in's own.
//
// The floor, memset of the records (MmiObject 1684, CiState 48 twice,
// CiStatusMsg 540, MmiMenuMsg 27,160 bytes), runs hot in a tight loop, while
// each poll runs once per release of the worker: a strict floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench/host_rig.h"
#include "bench/mmi_records.h"
#include "bench/sampling.h"
#include "bench/summary.h"
#include "platform/seams.h"
#include "plugin/corvanta_bda_ext.h"

namespace bench {

namespace {

constexpr int kPolls = 2000;

// Holds the worker's 200 ms waits until a cycle is permitted. The held
// worker spins rather than sleeps, so that each poll starts on a CPU that is
// awake, as the floor's loop runs on one: what is timed is the poll's code,
// not how fast the machine wakes an idle CPU (the latency figures time that).
class PollGate {
public:
    // The worker is pinned to workerCpu (-1: left where it runs) on its first
    // wait, so that its caches stay its own from one poll to the next.
    explicit PollGate(int workerCpu) : workerCpu_(workerCpu) {
        ZuviSetWaitHook(&PollGate::wait, this);
    }
    ~PollGate() {
        release();
        ZuviSetWaitHook(nullptr, nullptr);
    }
    PollGate(const PollGate&) = delete;
    PollGate& operator=(const PollGate&) = delete;

    // Waits until the worker has entered its n-th held wait; false after 2 s.
    bool awaitEntered(long n) {
        const int64_t start = nowNs();
        for (long spins = 0; entered_.load(std::memory_order_acquire) < n; ++spins) {
            if (spins < 1000) {
                cpuRelax();
                continue;
            }
            if (nowNs() - start > kStampWaitNs) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Lets the held wait return (as a time-out unless the event is set).
    void permitOne() { permits_.fetch_add(1, std::memory_order_release); }
    // Every wait from now on is a plain wait (before the worker is stopped).
    void release() { released_.store(true, std::memory_order_release); }

private:
    static DWORD wait(void* context, HANDLE handle, DWORD milliseconds) {
        auto* self = static_cast<PollGate*>(context);
        if (milliseconds != kWorkerWaitMs || self->released_.load()) {
            return ZuviRealWait(handle, milliseconds);
        }
        thread_local bool pinned = false;
        if (!pinned) pinCurrentThread(self->workerCpu_);
        pinned = true;
        self->entered_.fetch_add(1, std::memory_order_release);
        for (long spins = 0;; ++spins) {
            if (self->released_.load(std::memory_order_acquire)) {
                return ZuviRealWait(handle, milliseconds);
            }
            int permits = self->permits_.load(std::memory_order_acquire);
            if (permits > 0 && self->permits_.compare_exchange_weak(permits, permits - 1)) break;
            if (spins < 1000) {
                cpuRelax();
            } else {
                std::this_thread::yield();  // in case both threads share a CPU
            }
        }
        return ZuviRealWait(handle, 0);
    }

    const int workerCpu_;
    std::atomic<long> entered_{0};
    std::atomic<int> permits_{0};
    std::atomic<bool> released_{false};
};

void mmiPoll(benchmark::State& state, bool recordingHost) {
    std::atomic<int64_t> first{kNoStamp};
    std::atomic<int64_t> menu{kNoStamp};
    StampingHost stampingHost(menu);
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    PollGate gate(cpus.waiter);
    HostRig rig(recordingHost ? nullptr : &stampingHost);
    if (rig.instance == nullptr || rig.instance->EnableCi(1) == 0) {
        state.SkipWithError("no instance with CI");
        return;
    }
    rig.card.setMmiObject(fullMenu());
    rig.card.setHook([&first](const testkit::RecordedCommand& command) {
        if (command.code != QORLIX_IOCTL_CI_GET_STATE) return;
        int64_t none = kNoStamp;
        first.compare_exchange_strong(none, nowNs(), std::memory_order_acq_rel);
    });
    rig.host.setHook(testkit::HostEntry::OnMmiMenu, [&menu](const testkit::HostCall&) {
        menu.store(nowNs(), std::memory_order_release);
    });
    // OpenMmi posts a state read: let the worker serve it before polling.
    long cycle = 1;
    bool ok = rig.instance->OpenMmi(0) != 0 && gate.awaitEntered(cycle);
    gate.permitOne();
    Samples polls(kPolls);
    for (auto _ : state) {
        if (!ok || !gate.awaitEntered(++cycle)) {
            ok = false;
            break;
        }
        first.store(kNoStamp);
        menu.store(kNoStamp);
        gate.permitOne();
        const int64_t end = awaitStamp(menu);
        const int64_t start = first.load(std::memory_order_acquire);
        if (end == kNoStamp || start == kNoStamp) {
            ok = false;
            break;
        }
        state.SetIterationTime(seconds(end - start));
        polls.add(end - start);
        if (polls.size() % 256 == 0) {
            rig.host.clearCalls();
            rig.card.clearCommands();
        }
    }
    gate.release();
    rig.card.setHook(nullptr);
    rig.host.setHook(testkit::HostEntry::OnMmiMenu, nullptr);
    if (!ok) {
        state.SkipWithError("the worker did not poll");
        return;
    }
    state.counters["p50_us"] = polls.percentileUs(50);
    state.counters["p99_us"] = polls.percentileUs(99);
}

// What the card spends on one poll's three commands, sent to it straight
// from this thread with the same records.
void cardShare(benchmark::State& state) {
    const PinScope pin(cpuPair().waiter);  // on the CPU the polls ran on
    CardShareRig card;
    if (!card.ready()) {
        state.SkipWithError("no instance");
        return;
    }
    Samples shares(kPolls);
    for (auto _ : state) {
        const int64_t ns = card.once();
        state.SetIterationTime(seconds(ns));
        shares.add(ns);
    }
    state.counters["p50_us"] = shares.percentileUs(50);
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
    const char* const card = "mmi/card_share";
    const char* const floor = "mmi/zero_fill_records";
    for (const bool recording : {true, false}) {
        benchmark::RegisterBenchmark(recording ? recorded : stamped, mmiPoll, recording)
            ->Iterations(kPolls)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(card, cardShare)
        ->Iterations(kPolls)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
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
               {stamped, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               4.0,
               {card, "p50_us"}});
    addReference("  the card's share of a poll, p50", {card, "p50_us"});
}

}  // namespace bench
