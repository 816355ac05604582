// What the latency figures rest on, for both builds: the floor's event and
// waiting thread, and a rig whose host and card stamp the worker's actions.
//
// Both are timed from the call that wakes, not from its return: under Wine
// SetEvent is a request to the server, which wakes the waiter before it
// answers the caller, so a stamp after the return would come after the
// wake. The floor: a manual-reset event, set by the timing thread, and a thread of
// CreateThread that waits on it with WaitForSingleObject (with the worker's
// 200 ms time-out, so it takes the same timed wait) and stamps the moment its
// wait returns. A figure: the host's thread calls the operation; the stamp
// right before the call is the start, and the stamp taken on the worker's
// thread in the host's StartSectionFilter hook (or the card's hook
// for the send-PMT command) is the end.
#pragma once

#include <atomic>
#include <vector>

#include "bench/host_rig.h"
#include "bench/pmt_sections.h"
#include "bench/rounds.h"
#include "bench/sampling.h"
#include "platform/platform.h"
#include "plugin/corvanta_bda_ext.h"

namespace bench {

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

    // From the call of SetEvent to the waiter's wake, and to the end of its
    // ResetEvent after it (which a worker on a manual-reset event must call
    // before it reads its mailbox), in ns; kNoStamp on time-out.
    struct Trip {
        int64_t wokeNs = kNoStamp;
        int64_t resetNs = kNoStamp;
    };
    Trip roundTrip() {
        woke_.store(kNoStamp);
        const int64_t set = nowNs();
        SetEvent(event_);
        const int64_t woke = awaitStamp(woke_);
        if (woke == kNoStamp) return {};
        return {woke - set, reset_.load(std::memory_order_relaxed) - set};
    }

private:
    static DWORD WINAPI main(LPVOID parameter) {
        auto* self = static_cast<FloorWaker*>(parameter);
        pinCurrentThread(self->cpu_);
        for (;;) {
            if (WaitForSingleObject(self->event_, kWorkerWaitMs) != WAIT_OBJECT_0) continue;
            const int64_t woke = nowNs();
            ResetEvent(self->event_);
            self->reset_.store(nowNs(), std::memory_order_relaxed);
            if (self->stop_.load()) return 0;
            self->woke_.store(woke, std::memory_order_release);
        }
    }

    // In this order: the thread starts last, with everything it reads made.
    const int cpu_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> woke_{kNoStamp};
    std::atomic<int64_t> reset_{kNoStamp};  // published by woke_
    HANDLE event_;
    HANDLE thread_;
};

inline ServiceRecord serviceOf(const BenchSection& section, uint16_t pmtPid) {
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
    std::atomic<bool> pinned{false};         // only the worker calls the host's hook

    explicit WorkerRig(int workerCpu) : cpu(workerCpu) {}

    // CI enabled, and the worker pinned through a first section request.
    bool start(const ServiceRecord& record) {
        if (rig.instance == nullptr || rig.instance->EnableCi(1) == 0) return false;
        rig.host.setHook(testkit::HostEntry::StartSectionFilter, [this](const testkit::HostCall&) {
            if (!pinned.exchange(true)) pinCurrentThread(cpu);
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

// A figure and its floor in rounds: within a round their samples alternate
// in one loop, so that both see the same machine at the same time, and each
// sample starts with its thread asleep in its wait; each round gives its own
// p50s and p99s (bench/rounds.h). The timing thread is pinned to one CPU,
// the worker and the floor's thread to another. error says why, when a wake
// did not come within 2 s or the rig could not start.
struct LatencyRounds {
    // Against the floor's wake and the ResetEvent it makes after it: what
    // any worker of this mailbox must do before it may read a command, so
    // what lies beyond it is the plug-in's own. The rows judged.
    std::vector<Round> p50;
    std::vector<Round> p99;
    // The p50 against the bare wake: for scale.
    std::vector<Round> p50BareWake;
    const char* error = nullptr;
};

struct LatencyPlan {
    int rounds = 0;
    int samplesPerRound = 0;
};

// SetService called -> the worker's StartSectionFilter.
LatencyRounds sampleSetServiceLatency(const LatencyPlan& plan);
// OnSection called -> the card's send-PMT command.
LatencyRounds sampleOnSectionLatency(const LatencyPlan& plan);

}  // namespace bench
