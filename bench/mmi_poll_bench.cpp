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

void putText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

// A module's main menu: three texts and nine items, Windows-1252 bytes.
MmiObject fullMenu() {
    static const char* const kItems[kMmiDeviceItems] = {
        "1 Abonnements und Berechtigungen",  "2 Jugendschutz und PIN \xE4ndern",
        "3 Modulinformationen anzeigen",     "4 Sprache der Men\xFCs w\xE4hlen",
        "5 Smartcard-Status und Seriennr.",  "6 Kaufangebote (Preise in \x80)",
        "7 Software-Aktualisierung suchen",  "8 Werkseinstellungen laden",
        "9 Nachrichten des Anbieters lesen",
    };
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    putText(object.Title, sizeof object.Title, "Hauptmen\xFC des CA-Moduls");
    putText(object.Subtitle, sizeof object.Subtitle, "Bitte w\xE4hlen Sie einen Eintrag");
    putText(object.BottomText, sizeof object.BottomText,
            "Zur\xFC"
            "ck mit 0, Auswahl mit OK");
    for (int i = 0; i < kMmiDeviceItems; ++i) {
        putText(object.Items[i], sizeof object.Items[i], kItems[i]);
    }
    object.ItemCount = kMmiDeviceItems;
    object.Type = kMmiTypeMenu;
    return object;
}

// A host that keeps nothing: it stamps the menu's arrival and returns.
class StampingHost final : public IBdaExtHost {
public:
    explicit StampingHost(std::atomic<int64_t>& menu) : menu_(menu) {}
    void Reserved0() override {}
    int32_t StartSectionFilter(uint32_t, uint32_t) override { return 7; }
    int32_t StopSectionFilter(int32_t) override { return 0; }
    int32_t OnMmiMenu(const MmiMenuMsg* menu) override {
        benchmark::DoNotOptimize(menu->Count);
        menu_.store(nowNs(), std::memory_order_release);
        return 0;
    }
    int32_t OnMmiEnquiry(const MmiEnquiryMsg*) override { return 0; }
    int32_t OnCiStatus(const CiStatusMsg* status) override {
        benchmark::DoNotOptimize(status->Status);
        return 0;
    }

private:
    std::atomic<int64_t>& menu_;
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
    HostRig rig;
    if (rig.instance == nullptr) {
        state.SkipWithError("no instance");
        return;
    }
    rig.card.setMmiObject(fullMenu());
    IKsPropertySet* card = &rig.card;
    auto send = [card](uint32_t code, void* out, uint32_t size) {
        CommandBlock block;
        std::memset(&block, 0, sizeof block);
        uint32_t returned = 0;
        block.BlockGuid = kCommandBlockGuid;
        block.Code = code;
        block.OutBuffer = reinterpret_cast<uintptr_t>(out);
        block.OutSize = size;
        block.BytesReturned = reinterpret_cast<uintptr_t>(&returned);
        uint8_t instance[kKsPropertyHeaderSize] = {};
        card->Set(kCorvantaPropertySet, kCorvantaPropertyId, instance, sizeof instance, &block,
                  sizeof block);
    };
    static CiState ciState;
    static MmiObject object;
    Samples shares(kPolls);
    for (auto _ : state) {
        const int64_t start = nowNs();
        send(QORLIX_IOCTL_CI_GET_STATE, &ciState, sizeof ciState);
        send(QORLIX_IOCTL_CI_GET_MMI, &object, sizeof object);
        send(QORLIX_IOCTL_CI_GET_STATE, &ciState, sizeof ciState);
        const int64_t end = nowNs();
        state.SetIterationTime(seconds(end - start));
        shares.add(end - start);
        if (shares.size() % 256 == 0) rig.card.clearCommands();
    }
    state.counters["p50_us"] = shares.percentileUs(50);
}

void zeroFillRecords(benchmark::State& state) {
    const PinScope pin(cpuPair().waiter);  // on the CPU the polls ran on
    alignas(64) static uint8_t object[sizeof(MmiObject)];
    alignas(64) static uint8_t pollState[sizeof(CiState)];
    alignas(64) static uint8_t statusState[sizeof(CiState)];
    alignas(64) static uint8_t status[sizeof(CiStatusMsg)];
    alignas(64) static uint8_t menu[sizeof(MmiMenuMsg)];
    for (auto _ : state) {
        std::memset(pollState, 0, sizeof pollState);
        std::memset(object, 0, sizeof object);
        std::memset(statusState, 0, sizeof statusState);
        std::memset(status, 0, sizeof status);
        std::memset(menu, 0, sizeof menu);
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
    addFigure({"MMI poll, 9-item menu, recording host, p50",
               {recorded, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               4.0});
    addFigure({"MMI poll, 9-item menu, stamping host, p50",
               {stamped, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               4.0});
    addFigure({"  the same less the card's share",
               {stamped, "p50_us"},
               "zero-filling its records",
               {floor, ""},
               4.0,
               {card, "p50_us"}});
    addReference("  the card's share of a poll, p50", {card, "p50_us"});
}

}  // namespace bench
