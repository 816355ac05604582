// Runs every benchmark, then prints each figure beside its floor from the
// same run, as a ratio against its target. Google Benchmark's own options
// apply (--benchmark_filter, --benchmark_repetitions, ...); with repetitions
// the table uses the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/summary.h"

namespace bench {

namespace {

std::vector<Figure>& figureList() {
    static std::vector<Figure> list;
    return list;
}

std::vector<std::pair<std::string, Measure>>& referenceList() {
    static std::vector<std::pair<std::string, Measure>> list;
    return list;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : benchmark::ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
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
            out =
                run->GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run->time_unit) * 1e9;
            return true;
        }
        const auto counter = run->counters.find(measure.counter);
        if (counter == run->counters.end()) return false;
        const std::string& name = measure.counter;
        const bool micro = name.size() > 3 && name.compare(name.size() - 3, 3, "_us") == 0;
        out = counter->second.value * (micro ? 1e3 : 1.0);
        return true;
    }

private:
    const Run* find(const std::string& name) const {
        const auto median = median_.find(name);
        if (median != median_.end()) return &median->second;
        const auto single = single_.find(name);
        return single != single_.end() ? &single->second : nullptr;
    }

    std::map<std::string, Run> single_;
    std::map<std::string, Run> median_;
};

std::string formatNs(double ns) {
    char text[32];
    if (ns >= 10000) {
        std::snprintf(text, sizeof text, "%.1f us", ns / 1000);
    } else if (ns >= 1000) {
        std::snprintf(text, sizeof text, "%.2f us", ns / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

void printSummary(const CollectingReporter& results) {
    std::printf("\n%-58s %12s   %-34s %12s %7s %7s  %s\n", "figure", "value", "floor",
                "floor value", "ratio", "target", "within");
    int within = 0;
    int missed = 0;
    for (const Figure& figure : figures()) {
        double value = 0;
        double floor = 0;
        double less = 0;
        const bool measured = results.valueNs(figure.value, value) &&
                              results.valueNs(figure.floor, floor) &&
                              (figure.less.benchmark.empty() || results.valueNs(figure.less, less));
        value -= less;
        if (!measured) {
            std::printf("%-58s %12s   %-34s %12s %7s %7s  %s\n", figure.what.c_str(), "-",
                        figure.floorWhat.c_str(), "-", "-", "-", "not run");
            continue;
        }
        const double ratio = floor > 0 ? value / floor : 0;
        const bool ok = floor > 0 && ratio <= figure.target;
        (ok ? within : missed) += 1;
        std::printf("%-58s %12s   %-34s %12s %6.2fx %6.1fx  %s\n", figure.what.c_str(),
                    formatNs(value).c_str(), figure.floorWhat.c_str(), formatNs(floor).c_str(),
                    ratio, figure.target, ok ? "yes" : "NO");
    }
    for (const auto& [what, measure] : referenceList()) {
        double value = 0;
        if (results.valueNs(measure, value)) {
            std::printf("%-58s %12s\n", what.c_str(), formatNs(value).c_str());
        }
    }
    std::printf("\n%d within target, %d missed\n", within, missed);
}

}  // namespace

void addFigure(const Figure& figure) { figureList().push_back(figure); }
const std::vector<Figure>& figures() { return figureList(); }
void addReference(const std::string& what, const Measure& value) {
    referenceList().emplace_back(what, value);
}

}  // namespace bench

int main(int argc, char** argv) {
    bench::registerCaPmtBenchmarks();
    bench::registerInterfaceBenchmarks();
    bench::registerLatencyBenchmarks();
    bench::registerMmiPollBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::printSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
