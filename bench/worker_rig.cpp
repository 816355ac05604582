/*
 * Measures how long the worker takes to react to a host call, next to the bare event wake that
 * serves as its floor. Both public functions hand alternate a callable that makes one timed call
 * on the rig and returns nanoseconds, or kNoStamp when the stamp never came.
 */
#include "bench/worker_rig.h"

namespace bench {

namespace {

// One sample of each; false when a wake did not come.
template <typename Figure>
LatencySamples alternate(int samples, const ServiceRecord& record, Figure figure) {
    LatencySamples out(static_cast<size_t>(samples));
    const CpuPair cpus = cpuPair();
    const PinScope pin(cpus.waker);
    WorkerRig worker(cpus.waiter);
    FloorWaker floor(cpus.waiter);
    if (!worker.start(record) || !floor.ready()) {
        out.error = "no instance with CI, or no floor thread";
        return out;
    }
    for (int i = 0; i < samples; ++i) {
        // Lets the floor's thread and the worker block again before the next pair.
        settle();
        const int64_t floorNs = floor.roundTrip();
        const int64_t figureNs = figure(worker);
        // Either one timing out ends the run, so both sample sets stay equally long.
        if (floorNs == kNoStamp || figureNs == kNoStamp) {
            out.error = "no wake within 2 s";
            return out;
        }
        out.figure.add(figureNs);
        out.floor.add(floorNs);
        if (out.figure.size() % 256 == 0) worker.forget();
    }
    return out;
}

}  // namespace

LatencySamples sampleSetServiceLatency(int samples) {
    const ServiceRecord record = serviceOf(capturedSections()[0], 0xA0);
    return alternate(samples, record, [&record](WorkerRig& worker) {
        settle();
        // Cleared before the call, or awaitStamp would return the previous sample's stamp at once.
        worker.started.store(kNoStamp);
        const int64_t called = nowNs();
        worker.rig.instance->SetService(&record, 1);
        const int64_t started = awaitStamp(worker.started);
        return started == kNoStamp ? kNoStamp : started - called;
    });
}

LatencySamples sampleOnSectionLatency(int samples) {
    const BenchSection& section = capturedSections()[0];
    const ServiceRecord record = serviceOf(section, 0xA0);
    const auto length = static_cast<int32_t>(section.bytes.size());
    return alternate(samples, record, [&](WorkerRig& worker) {
        // A new selection, so that the next matching section is taken.
        worker.started.store(kNoStamp);
        // This wake is only preparation and stays outside the timed span.
        worker.rig.instance->SetService(&record, 1);
        if (awaitStamp(worker.started) == kNoStamp) return kNoStamp;

        // The worker has just handled the selection; it must be waiting again before OnSection is
        // timed.
        settle();
        worker.sent.store(kNoStamp);
        const int64_t called = nowNs();
        worker.rig.instance->OnSection(section.bytes.data(), length);
        const int64_t sent = awaitStamp(worker.sent);
        return sent == kNoStamp ? kNoStamp : sent - called;
    });
}

}  // namespace bench
