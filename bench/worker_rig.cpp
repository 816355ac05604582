#include "bench/worker_rig.h"

namespace bench {

namespace {

// One sample of each in turn, a round at a time.
template <typename Figure>
LatencyRounds alternate(const LatencyPlan& plan, const ServiceRecord& record, Figure figure) {
    LatencyRounds out;
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    WorkerRig worker(cpus.waiter);
    FloorWaker floor(cpus.waiter);
    if (!worker.start(record) || !floor.ready()) {
        out.error = "no instance with CI, or no floor thread";
        return out;
    }
    const auto perRound = static_cast<size_t>(plan.samplesPerRound);
    Samples figures(perRound);
    Samples floors(perRound);
    Samples resets(perRound);
    for (int round = 0; round < plan.rounds; ++round) {
        figures.clear();
        floors.clear();
        resets.clear();
        for (int i = 0; i < plan.samplesPerRound; ++i) {
            settle();
            const FloorWaker::Trip trip = floor.roundTrip();
            const int64_t figureNs = figure(worker);
            if (trip.wokeNs == kNoStamp || figureNs == kNoStamp) {
                out.error = "no wake within 2 s";
                return out;
            }
            figures.add(figureNs);
            floors.add(trip.wokeNs);
            resets.add(trip.resetNs);
            if (figures.size() % 256 == 0) worker.forget();
        }
        worker.forget();
        const double figure50 = figures.percentileNs(50);
        out.p50.push_back({figure50, resets.percentileNs(50)});
        out.p99.push_back({figures.percentileNs(99), resets.percentileNs(99)});
        out.p50BareWake.push_back({figure50, floors.percentileNs(50)});
    }
    return out;
}

}  // namespace

LatencyRounds sampleSetServiceLatency(const LatencyPlan& plan) {
    const ServiceRecord record = serviceOf(capturedSections()[0], 0xA0);
    return alternate(plan, record, [&record](WorkerRig& worker) {
        settle();
        worker.started.store(kNoStamp);
        const int64_t called = nowNs();
        worker.rig.instance->SetService(&record, 1);
        const int64_t started = awaitStamp(worker.started);
        return started == kNoStamp ? kNoStamp : started - called;
    });
}

LatencyRounds sampleOnSectionLatency(const LatencyPlan& plan) {
    const BenchSection& section = capturedSections()[0];
    const ServiceRecord record = serviceOf(section, 0xA0);
    const auto length = static_cast<int32_t>(section.bytes.size());
    return alternate(plan, record, [&](WorkerRig& worker) {
        // A new selection, so that the next matching section is taken.
        worker.started.store(kNoStamp);
        worker.rig.instance->SetService(&record, 1);
        if (awaitStamp(worker.started) == kNoStamp) return kNoStamp;

        settle();
        worker.sent.store(kNoStamp);
        const int64_t called = nowNs();
        worker.rig.instance->OnSection(section.bytes.data(), length);
        const int64_t sent = awaitStamp(worker.sent);
        return sent == kNoStamp ? kNoStamp : sent - called;
    });
}

}  // namespace bench
