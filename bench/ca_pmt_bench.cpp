// BuildCaPmt against its budget in time (bench/ca_pmt_pairs.h), and for
// scale against the least any builder has to do with the same section.
//
// The floor is a bare walk over the tag/length chain a builder cannot skip:
// the program-level descriptors, every stream entry (each ES_info_length
// must be read before the next entry is found, and each PID compared), and
// the descriptors of the streams that are taken. It writes nothing and
// checks nothing, so no builder can be faster. The descriptors of streams
// that are not taken are no part of it: a builder need not read them, and a
// floor that walked them would flatter the builder. That longer walk, over
// every descriptor of the section, is reported beside for scale, with a
// memcpy of the section.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ca_pmt_pairs.h"
#include "bench/pmt_sections.h"
#include "bench/sampling.h"
#include "bench/summary.h"

namespace bench {

namespace {

constexpr int kPairBatches = 301;

inline int32_t low12(const uint8_t* p) { return ((p[0] & 0x0F) << 8) | p[1]; }

__attribute__((noinline)) uint32_t walkEveryDescriptor(const uint8_t* s, int32_t length) {
    uint32_t digest = 0;
    const int32_t programEnd = 9 + low12(s + 7);
    for (int32_t i = 9; i < programEnd; i += s[i + 1] + 2) digest += s[i];
    const int32_t bound = length - 4;
    for (int32_t g = programEnd; g < bound;) {
        const int32_t end = g + 5 + low12(s + g + 3);
        for (int32_t j = g + 5; j < end; j += s[j + 1] + 2) digest += s[j];
        g = end;
    }
    return digest;
}

// The builder and the walk in turn, in one loop (see ca_pmt_pairs.h), on
// the CPU the latency benchmarks give the host.
void buildAndWalk(benchmark::State& state, const BenchSection* section) {
    const PinScope pin(cpuPair().waker);
    CaPmtPair pair;
    for (auto _ : state) pair = timeCaPmtPair(*section, kPairBatches);
    if (!pair.built) state.SkipWithError("the section does not build");
    state.counters["build_ns"] = pair.buildNs;
    state.counters["walk_ns"] = pair.walkNs;
}

void walkAll(benchmark::State& state, const BenchSection* section) {
    const uint8_t* data = section->bytes.data() + 3;
    const auto length = static_cast<int32_t>(section->bytes.size() - 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(walkEveryDescriptor(data, length));
    }
}

void copySection(benchmark::State& state, const BenchSection* section) {
    static uint8_t copy[1024 + 16];
    const uint8_t* data = section->bytes.data();
    const size_t size = section->bytes.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        std::memcpy(copy, data, size);
        benchmark::ClobberMemory();
    }
}

void registerFor(const BenchSection& section) {
    const std::string paired = "ca_pmt/build_and_walk/" + section.name;
    const std::string every = "ca_pmt/walk_every/" + section.name;
    const std::string copy = "ca_pmt/memcpy/" + section.name;
    benchmark::RegisterBenchmark(paired.c_str(), buildAndWalk, &section)->Iterations(1);
    benchmark::RegisterBenchmark(every.c_str(), walkAll, &section);
    benchmark::RegisterBenchmark(copy.c_str(), copySection, &section);
    addFigure({caPmtFigureName(section),
               {paired, "build_ns"},
               "walk of the needed chain",
               {paired, "walk_ns"},
               kForScale,
               caPmtBudgetNs(section)});
    addReference("  walk of every descriptor, " + section.name, {every, ""});
    addReference("  memcpy of the section, " + section.name, {copy, ""});
}

}  // namespace

void registerCaPmtBenchmarks() {
    registerFor(largeScrambledSection());
    for (const BenchSection& section : capturedSections()) registerFor(section);
    for (const BenchSection& section : liveScrambledSections()) registerFor(section);
}

}  // namespace bench
