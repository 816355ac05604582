// Each figure the benchmarks report beside its floor: which benchmark (and
// which of its counters, or its time per iteration) gives the figure, which
// gives the floor, and the ratio it is to stay within. The program prints
// them as one table after all benchmarks have run.
#pragma once

#include <string>
#include <vector>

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
    double target;  // the ratio figure / floor is to stay at or below it; kForScale: none
    double budgetNs = 0;  // with kForScale: the most the figure may take (Row::budgetNs)
};

void addFigure(const Figure& figure);
const std::vector<Figure>& figures();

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
