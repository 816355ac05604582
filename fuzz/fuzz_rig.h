// What the plug-in fuzzers stand on: the simulated card behind the filter's
// one input pin, a recording host, at most one instance of the plug-in
// (linked in, called through its exports as a host calls it) and the checks
// every lifecycle owes: no malformed device command, no host call after
// destruction, and after destruction no thread, kernel object or reference
// of the plug-in left.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/lockstep_worker.h"
#include "fuzz/seed_writer.h"
#include "include/bda_ext_interface.h"
#include "testkit/recording_host.h"
#include "testkit/sim_card.h"
#include "testkit/sim_filter.h"

namespace zuvi_fuzz {

// One card command or one host call, in the order they happened.
struct TraceEvent {
    bool isCommand = false;
    testkit::RecordedCommand command;
    testkit::HostCall call;

    bool Is(uint32_t code) const { return isCommand && command.code == code; }
    bool Is(testkit::HostEntry entry) const { return !isCommand && call.entry == entry; }
};

class FuzzRig {
public:
    explicit FuzzRig(LockstepWorker& worker);
    // Destroys a live instance (with its checks) and checks the partners.
    ~FuzzRig();
    FuzzRig(const FuzzRig&) = delete;
    FuzzRig& operator=(const FuzzRig&) = delete;

    IBdaExtInterface* instance() const { return instance_; }
    // An instance on the host (or on none); false when creation gave none.
    bool Create(bool withHost = true);
    void Destroy();
    // No malformed command at the card, no call of the host after
    // destruction, of Reserved0 or with a null record.
    void CheckPartners() const;
    // The commands and calls since the last take, merged by their order;
    // the recordings are cleared, so memory stays bounded.
    std::vector<TraceEvent> Take();

    testkit::SimCard card;
    testkit::SimFilter filter;
    testkit::RecordingHost host;

private:
    LockstepWorker& worker_;
    const long kernelObjectsBefore_;
    IBdaExtInterface* instance_ = nullptr;
};

// A rig fuzzer's start: writes its seeds and exits when asked to (see
// seed_writer.h), otherwise puts the worker in lock step for the whole run.
LockstepWorker* StartRigFuzzer(int argc, char** argv, std::vector<Seed> (*seeds)());

}  // namespace zuvi_fuzz
