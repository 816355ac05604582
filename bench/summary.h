// Each figure the benchmarks report beside its floor: which benchmark (and
// which of its counters, or its time per iteration) gives the figure, which
// gives the floor, and the ratio it is to stay within. The program prints
// them as one table after all benchmarks have run.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/table.h"

namespace bench {

struct Measure {
    std::string benchmark;  // the name it was registered under
    std::string counter;    // empty: real time per iteration
};

struct Figure {
    std::string what;
    Measure value;
    std::string floorWhat;
    Measure floor;
    double target;        // the ratio figure / floor is to stay at or below it; kForScale: none
    double budgetNs = 0;  // with kForScale: the most the figure may take (Row::budgetNs)
    // Set for a figure taken in rounds (reportRounds): the benchmark and the
    // key of its rounds' ratios, which the row is judged by.
    Measure rounds{};
    std::string unit{};  // Row::unit
};

void addFigure(const Figure& figure);
const std::vector<Figure>& figures();

// A figure taken in rounds by one benchmark, which reports them under key.
void addRoundsFigure(const std::string& what, const std::string& benchmark, const std::string& key,
                     const std::string& floorWhat, double target);

// Publishes rounds as the counters of the benchmark's run: KEY_us and
// KEY_floor_us (the rounds' medians), KEY_ratio, KEY_ratio_min,
// KEY_ratio_max and KEY_rounds.
void reportRounds(benchmark::State& state, const std::string& key,
                  const std::vector<Round>& rounds);

// A figure shown for scale only, beside the table (no target).
void addReference(const std::string& what, const Measure& value);

// The benchmarks of each file, registered from main.
void registerCaPmtBenchmarks();
void registerLatencyBenchmarks();
void registerInterfaceBenchmarks();
void registerMmiPollBenchmarks();
void registerReaderBenchmarks();
void registerReplayBenchmarks();

}  // namespace bench
