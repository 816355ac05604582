// Runs every benchmark, then prints each figure beside its floor from the
// same run, as a ratio against its target. Google Benchmark's own options
// apply (--benchmark_filter, --benchmark_repetitions, ...); with repetitions
// the table uses the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/idle_cost.h"
#include "bench/summary.h"
#include "bench/table.h"

namespace bench {

namespace {

// Idle cost: enough instances and rounds for a busy machine's noise.
constexpr int kIdleInstances = 16;
// With 5 rounds of three windows each, the measured windows alone take 5 x 3 x 2 s = 30 s;
// settling and staggered thread starts come on top.
constexpr int kIdleWindowMs = 2000;
constexpr int kIdleRounds = 5;

// Built on first call, so figures can be added however early the caller runs.
std::vector<Figure>& figureList() {
    static std::vector<Figure> list;
    return list;
}

std::vector<std::pair<std::string, Measure>>& referenceList() {
    static std::vector<std::pair<std::string, Measure>> list;
    return list;
}

// Passes every run on to the console and keeps the usable ones by benchmark name, for printSummary
// to look up once all have run.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : benchmark::ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A failed run still reaches the console below, but its figure finds no value and
            // counts as not measured.
            if (run.error_occurred) continue;
            // The bare registered name, without suffixes such as "/iterations:1", so that it
            // equals the name a Measure carries.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                // Repetitions share a name, so the last one stays here; find() prefers the median
                // where there is one.
                single_[name] = run;
            } else if (run.aggregate_name == "median") {
                median_[name] = run;
            }
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

    // The measure in ns (times, and counters named *_us); false when its
    // benchmark did not run.
    bool valueNs(const Measure& measure, double& out) const {
        const Run* run = find(measure.benchmark);
        if (run == nullptr) return false;
        if (measure.counter.empty()) {
            // The adjusted time is per iteration in the run's own unit, and the multiplier is
            // units per second: 2.5 us gives 2.5 / 1e6 * 1e9 = 2500 ns.
            out =
                run->GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run->time_unit) * 1e9;
            return true;
        }
        const auto counter = run->counters.find(measure.counter);
        // A run without the named counter counts as not measured too.
        if (counter == run->counters.end()) return false;
        const std::string& name = measure.counter;
        // Only "_us" is scaled: 4.2 in "x_us" becomes 4200, while "build_ns", "_MB" and "_per_s"
        // counters pass unchanged.
        const bool micro = name.size() > 3 && name.compare(name.size() - 3, 3, "_us") == 0;
        out = counter->second.value * (micro ? 1e3 : 1.0);
        return true;
    }

    // The counters reportRounds published under the key; false when its
    // benchmark did not run.
    bool rounds(const Measure& measure, RoundRatios& out) const {
        const Run* run = find(measure.benchmark);
        if (run == nullptr) return false;
        const std::string& key = measure.counter;
        double* const parts[] = {&out.median, &out.lowest, &out.highest};
        const char* const names[] = {"_ratio", "_ratio_min", "_ratio_max"};
        // The parts are stored as they are found, so out may be partly filled when this returns
        // false.
        for (int i = 0; i < 3; ++i) {
            const auto counter = run->counters.find(key + names[i]);
            if (counter == run->counters.end()) return false;
            *parts[i] = counter->second.value;
        }
        const auto count = run->counters.find(key + "_rounds");
        if (count == run->counters.end()) return false;
        out.count = static_cast<int>(count->second.value);
        return out.count > 0;
    }

private:
    const Run* find(const std::string& name) const {
        // The pointer returned points into the map and stays valid as long as the reporter does.
        const auto median = median_.find(name);
        if (median != median_.end()) return &median->second;
        const auto single = single_.find(name);
        return single != single_.end() ? &single->second : nullptr;
    }

    std::map<std::string, Run> single_;
    std::map<std::string, Run> median_;
};

// A note's value: a time, or a counter in the unit its name ends with.
std::string formatNote(const Measure& measure, double value) {
    const auto endsWith = [&](const char* unit) {
        const std::string u(unit);
        return measure.counter.size() > u.size() &&
               measure.counter.compare(measure.counter.size() - u.size(), u.size(), u) == 0;
    };
    char text[64];
    if (endsWith("_MB")) {
        std::snprintf(text, sizeof text, "%.1f MB", value);
    } else if (endsWith("_per_s")) {
        std::snprintf(text, sizeof text, "%.0f per s", value);
    } else {
        // Times and "_us" counters end here, already brought to ns by valueNs.
        return formatNs(value);
    }
    return text;
}

void printSummary(const CollectingReporter& results) {
    std::vector<Row> rows;
    for (const Figure& figure : figures()) {
        Row row;
        row.what = figure.what;
        row.floorWhat = figure.floorWhat;
        row.target = figure.target;
        row.budgetNs = figure.budgetNs;
        row.unit = figure.unit;
        // A figure that names no rounds benchmark needs only its value and floor. A figure lacking
        // a part keeps its row, marked as not measured.
        row.measured =
            results.valueNs(figure.value, row.valueNs) &&
            results.valueNs(figure.floor, row.floorNs) &&
            (figure.rounds.benchmark.empty() || results.rounds(figure.rounds, row.rounds));
        rows.push_back(row);
    }
    std::vector<Note> notes;
    for (const auto& [what, measure] : referenceList()) {
        double value = 0;
        // Unlike a figure, a reference whose benchmark did not run is left out.
        if (results.valueNs(measure, value)) notes.push_back({what, formatNote(measure, value)});
    }
    // Only the exact value "0" skips the idle measurement; unset, empty or any other text runs it,
    // whatever the benchmark filter says.
    if (std::getenv("ZUVI_BENCH_IDLE") == nullptr ||
        std::string(std::getenv("ZUVI_BENCH_IDLE")) != "0") {
        addIdleCost(measureIdleCost(kIdleInstances, kIdleWindowMs, kIdleRounds), rows, notes);
    }
    printTable(rows, notes);
    // A failed write is only reported; the exit code stays 0.
    if (!writeMarkdown(std::getenv("ZUVI_BENCH_MARKDOWN"), "Native (release preset):", rows,
                       notes)) {
        std::fprintf(stderr, "zuvi_bench: cannot write the Markdown table\n");
    }
}

}  // namespace

void addFigure(const Figure& figure) { figureList().push_back(figure); }

// The names must match those reportRounds publishes: key "k" reads "k_us" against "k_floor_us",
// and its ratios from "k_ratio" and its siblings. The budget is 0.
void addRoundsFigure(const std::string& what, const std::string& benchmark, const std::string& key,
                     const std::string& floorWhat, double target) {
    addFigure({what,
               {benchmark, key + "_us"},
               floorWhat,
               {benchmark, key + "_floor_us"},
               target,
               0,
               {benchmark, key}});
}

void reportRounds(benchmark::State& state, const std::string& key,
                  const std::vector<Round>& rounds) {
    // The row serves only for its arithmetic, so its labels are empty.
    const Row row = roundsRow("", "", kForScale, rounds);
    // Stored in us to suit the suffix; valueNs multiplies by 1000 again, so 4200 ns is published
    // as 4.2 and read back as 4200.
    state.counters[key + "_us"] = row.valueNs / 1000;
    state.counters[key + "_floor_us"] = row.floorNs / 1000;
    state.counters[key + "_ratio"] = row.rounds.median;
    state.counters[key + "_ratio_min"] = row.rounds.lowest;
    state.counters[key + "_ratio_max"] = row.rounds.highest;
    state.counters[key + "_rounds"] = row.rounds.count;
}
// This is the live list: adding a figure while iterating over it can invalidate the iteration.
const std::vector<Figure>& figures() { return figureList(); }
void addReference(const std::string& what, const Measure& value) {
    referenceList().emplace_back(what, value);
}

}  // namespace bench

int main(int argc, char** argv) {
    // Registering also adds figures and references, so the order of these calls sets the order in
    // which they reach the table.
    bench::registerCaPmtBenchmarks();
    bench::registerInterfaceBenchmarks();
    bench::registerLatencyBenchmarks();
    bench::registerMmiPollBenchmarks();
    bench::registerReaderBenchmarks();
    bench::registerReplayBenchmarks();
    // Takes the options it knows out of argv; whatever remains is unrecognised and ends the
    // program before anything is timed.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::printSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
