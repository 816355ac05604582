#include "bench/ca_pmt_pairs.h"

#include <vector>

#include "bench/chain_walk.h"
#include "bench/rounds.h"
#include "bench/sampling.h"
#include "ci/ca_pmt_builder.h"

namespace bench {

namespace {

constexpr int kCallsPerBatch = 2000;
constexpr int kWarmUpBatches = 10;

// Keeps a value without a store the compiler could drop or a fence.
template <typename T>
inline void keep(T value) {
    asm volatile("" : : "r"(value));
}

template <typename T>
inline T opaque(T value) {
    asm volatile("" : "+r"(value));
    return value;
}

template <typename Call>
double batchNs(Call call) {
    const int64_t start = nowNs();
    for (int i = 0; i < kCallsPerBatch; ++i) call();
    return static_cast<double>(nowNs() - start) / kCallsPerBatch;
}

}  // namespace

double caPmtBudgetNs(const BenchSection& section) {
    return kCaPmtBudgetNs * static_cast<double>(section.bytes.size()) / kCaPmtBudgetBytes;
}

std::string caPmtFigureName(const BenchSection& section) {
    return "BuildCaPmt " + section.name + " (" + std::to_string(section.bytes.size()) + " B)";
}

CaPmtPair timeCaPmtPair(const BenchSection& section, int batches) {
    alignas(64) static uint8_t object[kCaPmtBufferSize];
    // The arguments in locals of their own, taken by value: each call then
    // costs the harness only its argument registers, the same for both.
    // Both callees are compiled apart, so nothing of theirs (the object's
    // stores included) can be dropped, and no fence is needed.
    const uint8_t* const data = section.bytes.data() + 3;  // from program_number on
    const auto length = static_cast<int32_t>(section.bytes.size() - 3);
    const int32_t firstPid = section.firstPid;
    const int32_t secondPid = section.secondPid;
    static int32_t objectLength = 0;
    auto build = [=] {
        keep(BuildCaPmt(opaque(data), length, firstPid, secondPid, object, &objectLength));
    };
    auto walk = [=] { keep(walkNeededChain(opaque(data), length, firstPid, secondPid)); };
    for (int i = 0; i < kWarmUpBatches; ++i) {
        batchNs(build);
        batchNs(walk);
    }
    std::vector<double> built;
    std::vector<double> walked;
    built.reserve(batches);
    walked.reserve(batches);
    for (int i = 0; i < batches; ++i) {
        built.push_back(batchNs(build));
        walked.push_back(batchNs(walk));
    }
    CaPmtPair pair;
    pair.buildNs = medianOf(built);
    pair.walkNs = medianOf(walked);
    pair.built = BuildCaPmt(data, length, firstPid, secondPid, object, &objectLength);
    return pair;
}

}  // namespace bench
