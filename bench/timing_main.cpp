// The Windows timing program: the figures that matter, measured on the DLL
// we ship under Wine, each beside its floor from the same run. Google
// Benchmark does not build with MinGW here, so this program takes its own
// samples: a warm-up, then many samples, and their median and percentiles.
// The latency rigs and the floors are the native benchmarks' own
// (bench/worker_rig.cpp, bench/chain_walk.cpp, bench/mmi_records.cpp), with
// the same pinning: the host's thread on one CPU, the worker and the floor's
// waiter on another.
//
// Differences from the native run, and why:
// - BuildCaPmt comes from the plug-in's objects built by the same compiler
//   and flags as the DLL (it is no export); timed as natively
//   (bench/ca_pmt_pairs.h).
// - The MMI poll cannot be released early: the DLL's waits are Wine's, with
//   no seam. So each poll runs on a real 200 ms time-out, and its floor, the
//   zero-fill of its records, is timed the same way, on a thread woken by a
//   timed wait of its own, pinned to the worker's CPU's neighbour. Nor can
//   the wait's return be stamped, so a poll is timed from the entry of its
//   first command at the card to the host's OnMmiMenu returning. The card
//   simulator stamps the entry and return of each of its calls on the same
//   clock, and each poll's time inside them is taken off that poll: its
//   locks go through the Wine server and its recording runs cold once per
//   time-out, costs of the kit that a loop of its own, warm, does not show.
//
//   zuvi_timing.exe [--markdown FILE] [--quick]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ca_pmt_pairs.h"
#include "bench/host_rig.h"
#include "bench/idle_cost.h"
#include "bench/mmi_records.h"
#include "bench/pmt_sections.h"
#include "bench/sampling.h"
#include "bench/table.h"
#include "bench/worker_rig.h"
#include "platform/platform.h"

namespace bench {

namespace {

struct Plan {
    int latencySamples = 2000;
    int polls = 150;
    int buildBatches = 301;
    int idleMs = 3000;
};

std::vector<Row> rows;
std::vector<Note> notes;

void addRow(const std::string& what, double valueNs, const std::string& floorWhat, double floorNs,
            double target, bool measured) {
    rows.push_back({what, valueNs, floorWhat, floorNs, target, measured});
}

void latency(const std::string& what, LatencySamples (*sample)(int), int samples) {
    sample(samples / 10);  // warm-up
    LatencySamples run = sample(samples);
    const bool ok = run.error == nullptr;
    if (!ok) std::fprintf(stderr, "zuvi_timing: %s: %s\n", what.c_str(), run.error);
    addRow(what + ", p50", run.figure.percentileUs(50) * 1000,
           "Win32 event set -> waiter woken, p50", run.floor.percentileUs(50) * 1000, 2.0, ok);
    addRow(what + ", p99", run.figure.percentileUs(99) * 1000,
           "Win32 event set -> waiter woken, p99", run.floor.percentileUs(99) * 1000, 4.0, ok);
}

void buildCaPmt(const BenchSection& section, int batches) {
    const PinScope pin(cpuPair().waker);
    const CaPmtPair pair = timeCaPmtPair(section, batches);
    rows.push_back({caPmtFigureName(section), pair.buildNs, "walk of the needed chain",
                    pair.walkNs, kForScale, pair.built, caPmtBudgetNs(section)});
}

// Zero-fills the poll's records once per 200 ms time-out of a wait of its
// own, the way the worker polls, and stamps the fill.
class FloorPoller {
public:
    FloorPoller(int cpu, int polls) : cpu_(cpu), polls_(polls), samples_(polls) {
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event_ != nullptr)
            thread_ = CreateThread(nullptr, 0, &FloorPoller::main, this, 0, nullptr);
    }
    ~FloorPoller() {
        if (thread_ != nullptr) {
            SetEvent(event_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        if (event_ != nullptr) CloseHandle(event_);
    }
    FloorPoller(const FloorPoller&) = delete;
    FloorPoller& operator=(const FloorPoller&) = delete;

    // After the thread has taken its polls (or been stopped).
    Samples& samples() {
        if (thread_ != nullptr) WaitForSingleObject(thread_, INFINITE);
        return samples_;
    }

private:
    static DWORD WINAPI main(LPVOID parameter) {
        auto* self = static_cast<FloorPoller*>(parameter);
        pinCurrentThread(self->cpu_);
        for (int i = 0; i < self->polls_; ++i) {
            if (WaitForSingleObject(self->event_, kWorkerWaitMs) == WAIT_OBJECT_0) return 0;
            const int64_t start = nowNs();
            zeroFillPollRecords();
            self->samples_.add(nowNs() - start);
        }
        return 0;
    }

    const int cpu_;
    const int polls_;
    Samples samples_;
    HANDLE event_ = nullptr;
    HANDLE thread_ = nullptr;
};

// The card's Set calls of one poll on the worker: where the first began and
// how long they took together. Read and cleared on the timing thread once
// the poll's menu is stamped, long before the next poll.
class PollCardTimer final : public testkit::SetTimer {
public:
    int64_t now() override { return nowNs(); }
    void timed(int64_t entered, int64_t left) override {
        int64_t none = kNoStamp;
        first_.compare_exchange_strong(none, entered, std::memory_order_relaxed);
        inCard_.fetch_add(left - entered, std::memory_order_relaxed);
    }
    int64_t first() const { return first_.load(std::memory_order_relaxed); }
    int64_t inCard() const { return inCard_.load(std::memory_order_relaxed); }
    void clear() {
        first_.store(kNoStamp, std::memory_order_relaxed);
        inCard_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<int64_t> first_{kNoStamp};
    std::atomic<int64_t> inCard_{0};
};

// Polls on the worker's real time-outs, with a host that only stamps, timed
// from the entry of the poll's first command at the card (its state read) to
// OnMmiMenu returning; the poll's time inside the card's calls is taken off
// each poll.
void mmiPoll(int polls) {
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    std::atomic<int64_t> menu{kNoStamp};
    std::atomic<bool> pinned{false};
    StampingHost host(menu);
    HostRig rig(&host);
    PollCardTimer card;
    bool ok = rig.instance != nullptr && rig.instance->EnableCi(1) != 0;
    if (ok) {
        rig.card.setMmiObject(fullMenu());
        ok = rig.instance->OpenMmi(0) != 0;
    }
    // From here only the worker calls the card.
    rig.card.setHook([&](const testkit::RecordedCommand&) {
        if (!pinned.exchange(true)) pinCurrentThread(cpus.waiter);
    });
    rig.card.setSetTimer(&card);
    // The floor's thread beside the worker: the same wake, at the same time.
    const int floorCpu = cpus.waiter >= 0 ? cpus.waiter + 1 : -1;
    FloorPoller floor(floorCpu, polls + 5);
    Samples poll(static_cast<size_t>(polls));
    Samples share(static_cast<size_t>(polls));
    Samples inCard(static_cast<size_t>(polls));
    // A poll comes every 200 ms, the next one long after the stamps are
    // cleared here. The first polls are a warm-up (the first may also carry
    // the state read that OpenMmi posted).
    for (int i = -5; ok && i < polls; ++i) {
        const int64_t start = nowNs();
        int64_t end = kNoStamp;
        while ((end = menu.load(std::memory_order_acquire)) == kNoStamp) {
            if (nowNs() - start > kStampWaitNs) break;
            Sleep(1);
        }
        const int64_t begun = card.first();
        const int64_t spent = card.inCard();
        card.clear();
        menu.store(kNoStamp);
        if (end == kNoStamp || begun == kNoStamp) {
            ok = false;
            break;
        }
        if (i < 0) continue;
        poll.add(end - begun);
        share.add(end - begun - spent);
        inCard.add(spent);
    }
    rig.card.setSetTimer(nullptr);
    if (rig.instance != nullptr) {
        rig.instance->CloseMmi(0);
        rig.instance->EnableCi(0);
    }
    rig.card.setHook(nullptr);
    Samples& floorSamples = floor.samples();
    const double floorNs = floorSamples.percentileUs(50) * 1000;
    addRow("MMI poll, 9-item menu, stamping host, card included, p50", poll.percentileUs(50) * 1000,
           "zero-filling its records, p50", floorNs, kForScale, ok);
    addRow("MMI poll, 9-item menu, the plug-in's share, p50", share.percentileUs(50) * 1000,
           "zero-filling its records, p50", floorNs, 4.0, ok);
    notes.push_back({"the card's share of a poll, p50", formatNs(inCard.percentileUs(50) * 1000)});
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    const char* markdown = nullptr;
    Plan plan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--markdown" && i + 1 < argc) {
            markdown = argv[++i];
        } else if (arg == "--quick") {  // a check that everything runs
            plan = {200, 10, 31, 600};
        } else {
            std::fprintf(stderr, "usage: zuvi_timing [--markdown FILE] [--quick]\n");
            return 2;
        }
    }
    {
        testkit::PluginLibrary library;
        if (!library.loaded()) {
            std::fprintf(stderr, "zuvi_timing: %s\n", library.error().c_str());
            return 1;
        }
    }
    std::printf("zuvi_timing: the DLL %s\n", testkit::defaultPluginPath().c_str());
    std::fflush(stdout);
    {
        const PinScope pin(cpuPair().waiter);
        buildCaPmt(largeScrambledSection(), plan.buildBatches);
        for (const BenchSection& section : capturedSections())
            buildCaPmt(section, plan.buildBatches);
        for (const BenchSection& section : liveScrambledSections())
            buildCaPmt(section, plan.buildBatches);
    }
    latency("SetService call -> StartSectionFilter", sampleSetServiceLatency,
            plan.latencySamples);
    latency("OnSection call -> send-PMT command", sampleOnSectionLatency, plan.latencySamples);
    mmiPoll(plan.polls);
    const IdleCost idle = measureIdleCost(16, plan.idleMs);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f us CPU per second", idle.cpuUsPerSecond);
    notes.push_back({"one idle instance with CI enabled (no target)", idle.measured ? text : "-"});

    printTable(rows, notes);
    if (!writeMarkdown(markdown, "The DLL under Wine (windows preset):", rows, notes)) {
        std::fprintf(stderr, "zuvi_timing: cannot write %s\n", markdown);
        return 1;
    }
    return 0;
}
