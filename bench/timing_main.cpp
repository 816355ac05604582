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
//   zero-fill of its records, once per poll too: in the host's OnMmiMenu,
//   after the poll's end is stamped, on the worker's thread and CPU. Nor can
//   the wait's return be stamped, so a poll is timed from the entry of its
//   first command at the card to the host's OnMmiMenu returning. The card
//   simulator stamps the entry and return of each of its calls on the same
//   clock, and each poll's time inside them is taken off that poll: its
//   locks go through the Wine server and its recording runs cold once per
//   time-out, costs of the kit that a loop of its own, warm, does not show.
//   The polls come in rounds of 15 (3 s), and each round's p50 is set
//   against the p50 of the fills after its polls.
// - The latency rounds and the idle cost's are the native ones
//   (bench/rounds.h): each row is the median of its rounds' own ratios.
// - The idle cost reads CPU time from Linux's /proc, since Wine's own counts
//   in 10 ms ticks (bench/idle_cost.cpp).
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
#include "bench/rounds.h"
#include "bench/sampling.h"
#include "bench/table.h"
#include "bench/worker_rig.h"
#include "platform/platform.h"

namespace bench {

namespace {

struct Plan {
    LatencyPlan latency{10, 200};
    int pollRounds = 10;
    int pollsPerRound = 15;  // a poll comes every 200 ms: a round takes 3 s
    int buildBatches = 301;
    int idleMs = 2000;
    int idleRounds = 5;
};

std::vector<Row> rows;
std::vector<Note> notes;

void latency(const std::string& what, LatencyRounds (*sample)(const LatencyPlan&),
             const LatencyPlan& plan) {
    sample({1, plan.samplesPerRound});  // warm-up
    const LatencyRounds run = sample(plan);
    if (run.error != nullptr)
        std::fprintf(stderr, "zuvi_timing: %s: %s\n", what.c_str(), run.error);
    for (Row row : {roundsRow(what + ", p50", "Win32 event set -> woken, then reset, p50", 2.0,
                              run.p50),
                    roundsRow(what + ", p99", "Win32 event set -> woken, then reset, p99", 4.0,
                              run.p99),
                    roundsRow(what + ", p50", "Win32 event set -> waiter woken, p50", kForScale,
                              run.p50BareWake)}) {
        row.measured = row.measured && run.error == nullptr;
        rows.push_back(row);
    }
}

void buildCaPmt(const BenchSection& section, int batches) {
    const PinScope pin(cpuPair().waker);
    const CaPmtPair pair = timeCaPmtPair(section, batches);
    rows.push_back({caPmtFigureName(section), pair.buildNs, "walk of the needed chain", pair.walkNs,
                    kForScale, pair.built, caPmtBudgetNs(section)});
}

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

// What the stamping host and the card stamped of one poll.
struct PollStamps {
    std::atomic<int64_t> menu{kNoStamp};  // OnMmiMenu, its end
    std::atomic<int64_t> fill{kNoStamp};  // the floor's fill after it, its time
    PollCardTimer card;
};

// One poll: from the entry of its first command at the card to OnMmiMenu
// returning, its time inside the card, and the floor's fill after it.
struct Poll {
    int64_t pollNs = 0;
    int64_t inCardNs = 0;
    int64_t fillNs = 0;
};

// Waits for the next poll's fill, the host's last stamp (a poll comes every
// 200 ms, long after the stamps are cleared here); false when none came
// within 2 s.
bool nextPoll(PollStamps& stamps, Poll& poll) {
    const int64_t start = nowNs();
    int64_t fill = kNoStamp;
    while ((fill = stamps.fill.load(std::memory_order_acquire)) == kNoStamp) {
        if (nowNs() - start > kStampWaitNs) break;
        Sleep(1);
    }
    const int64_t end = stamps.menu.load(std::memory_order_acquire);
    const int64_t begun = stamps.card.first();
    poll.inCardNs = stamps.card.inCard();
    stamps.card.clear();
    stamps.menu.store(kNoStamp);
    stamps.fill.store(kNoStamp);
    if (fill == kNoStamp || end == kNoStamp || begun == kNoStamp) return false;
    poll.pollNs = end - begun;
    poll.fillNs = fill;
    return true;
}

// Polls on the worker's real time-outs, with a host that only stamps, timed
// from the entry of the poll's first command at the card (its state read) to
// OnMmiMenu returning; the poll's time inside the card's calls is taken off
// each poll. The floor's fill runs in the host right after each poll, on the
// worker's thread and CPU, and each round's p50s are set against its fills'.
void mmiPoll(int rounds, int pollsPerRound) {
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    PollStamps stamps;
    std::atomic<bool> pinned{false};
    StampingHost host(stamps.menu, &stamps.fill);
    HostRig rig(&host);
    bool ok = rig.instance != nullptr && rig.instance->EnableCi(1) != 0;
    if (ok) {
        rig.card.setMmiObject(fullMenu());
        ok = rig.instance->OpenMmi(0) != 0;
    }
    // From here only the worker calls the card.
    rig.card.setHook([&](const testkit::RecordedCommand&) {
        if (!pinned.exchange(true)) pinCurrentThread(cpus.waiter);
    });
    rig.card.setSetTimer(&stamps.card);
    const auto perRound = static_cast<size_t>(pollsPerRound);
    Samples polls(perRound);
    Samples shares(perRound);
    Samples inCard(perRound);
    Samples fills(perRound);
    std::vector<Round> whole;
    std::vector<Round> share;
    std::vector<double> cardShare;
    // The first polls are a warm-up (the first may also carry the state read
    // that OpenMmi posted).
    Poll poll;
    for (int i = 0; ok && i < 5; ++i) ok = nextPoll(stamps, poll);
    for (int r = 0; ok && r < rounds; ++r) {
        polls.clear();
        shares.clear();
        inCard.clear();
        fills.clear();
        for (int i = 0; ok && i < pollsPerRound; ++i) {
            if (!(ok = nextPoll(stamps, poll))) break;
            polls.add(poll.pollNs);
            shares.add(poll.pollNs - poll.inCardNs);
            inCard.add(poll.inCardNs);
            fills.add(poll.fillNs);
        }
        const double floorNs = fills.percentileNs(50);
        whole.push_back({polls.percentileNs(50), floorNs});
        share.push_back({shares.percentileNs(50), floorNs});
        cardShare.push_back(inCard.percentileNs(50));
    }
    rig.card.setSetTimer(nullptr);
    if (rig.instance != nullptr) {
        rig.instance->CloseMmi(0);
        rig.instance->EnableCi(0);
    }
    rig.card.setHook(nullptr);
    const char* const floorWhat = "zero-filling its records, p50";
    Row poll50 = roundsRow("MMI poll, 9-item menu, stamping host, card included, p50", floorWhat,
                           kForScale, whole);
    Row share50 =
        roundsRow("MMI poll, 9-item menu, the plug-in's share, p50", floorWhat, 4.0, share);
    poll50.measured = poll50.measured && ok;
    share50.measured = share50.measured && ok;
    rows.push_back(poll50);
    rows.push_back(share50);
    notes.push_back({"the card's share of a poll, p50", formatNs(medianOf(cardShare))});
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
            plan = {{2, 100}, 2, 5, 31, 300, 2};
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
    latency("SetService call -> StartSectionFilter", sampleSetServiceLatency, plan.latency);
    latency("OnSection call -> send-PMT command", sampleOnSectionLatency, plan.latency);
    mmiPoll(plan.pollRounds, plan.pollsPerRound);
    addIdleCost(measureIdleCost(16, plan.idleMs, plan.idleRounds), rows, notes);

    printTable(rows, notes);
    if (!writeMarkdown(markdown, "The DLL under Wine (windows preset):", rows, notes)) {
        std::fprintf(stderr, "zuvi_timing: cannot write %s\n", markdown);
        return 1;
    }
    return 0;
}
