// OnSection handed a section of another program, against the cheapest thing
// a host can do with an instance: one call through its interface table (the
// plug-in's empty Reserved1). Both go through the vtable of an instance of
// the loaded library, so neither can be inlined or devirtualised.
#include <benchmark/benchmark.h>

#include "bench/host_rig.h"
#include "bench/pmt_sections.h"
#include "bench/summary.h"

namespace bench {

namespace {

void onSectionForeign(benchmark::State& state) {
    HostRig rig;
    if (rig.instance == nullptr) {
        state.SkipWithError("no instance");
        return;
    }
    const BenchSection& tuned = capturedSections()[0];
    const BenchSection& other = capturedSections()[1];
    const ServiceRecord record = testkit::ServiceRecordBuilder()
                                     .programNumber(tuned.programNumber)
                                     .pmtPid(0xA0)
                                     .primaryPid(static_cast<uint16_t>(tuned.firstPid))
                                     .build();
    rig.instance->SetService(&record, 1);  // CI disabled: nothing is requested
    IBdaExtInterface* instance = rig.instance;
    const uint8_t* data = other.bytes.data();
    const auto length = static_cast<int32_t>(other.bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(instance);
        instance->OnSection(data, length);
        benchmark::ClobberMemory();
    }
    if (!rig.card.commands(QORLIX_IOCTL_CI_SEND_PMT).empty()) {
        state.SkipWithError("a foreign section was taken");
    }
}

void interfaceCall(benchmark::State& state) {
    HostRig rig;
    if (rig.instance == nullptr) {
        state.SkipWithError("no instance");
        return;
    }
    IBdaExtInterface* instance = rig.instance;
    for (auto _ : state) {
        benchmark::DoNotOptimize(instance);
        instance->Reserved1();
        benchmark::ClobberMemory();
    }
}

}  // namespace

void registerInterfaceBenchmarks() {
    benchmark::RegisterBenchmark("interface/OnSection_foreign", onSectionForeign);
    benchmark::RegisterBenchmark("interface/call_through_table", interfaceCall);
    addFigure({"OnSection dropping another program's section",
               {"interface/OnSection_foreign", ""},
               "one call through the table",
               {"interface/call_through_table", ""},
               3.0});
}

}  // namespace bench
