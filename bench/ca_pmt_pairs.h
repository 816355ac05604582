// BuildCaPmt and its floor, the walk of the needed chain, timed the same way
// on both builds: batches of calls, a builder batch and a walk batch in
// turn, so that whatever the machine does meanwhile (a clock step, a busy
// neighbour on the core) falls on both at the same time; the figures are
// the median batches. Both calls take their arguments from locals and see
// their input through an opaque pointer, and the result is kept without a
// locked instruction, which would wait for the builder's stores to drain on
// every call and for none of the walk's.
#pragma once

#include <cstdint>
#include <string>

#include "bench/pmt_sections.h"

namespace bench {

// The builder's budget: 1 us for a section of 1,024 bytes (the largest a PMT
// section can be), in proportion to the section's size as delivered, so that
// each section is held to the same rate. Its ratio to the walk is for scale:
// the builder runs once per channel change.
constexpr double kCaPmtBudgetNs = 1000;
constexpr double kCaPmtBudgetBytes = 1024;
double caPmtBudgetNs(const BenchSection& section);

// The builder's row in both tables: "BuildCaPmt NAME (SIZE B)".
std::string caPmtFigureName(const BenchSection& section);

struct CaPmtPair {
    double buildNs = 0;  // per call, the median builder batch
    double walkNs = 0;   // per call, the median walk batch
    bool built = false;  // the section gives an object
};

// batches of each, after a warm-up; on the calling thread (pin it first).
CaPmtPair timeCaPmtPair(const BenchSection& section, int batches);

}  // namespace bench
