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
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"

namespace zuvi_fuzz {

// One card command or one host call, in the order they happened.
struct TraceEvent {
    bool isCommand = false;
    testkit::RecordedCommand command;
    testkit::HostCall call;

    bool Is(uint32_t code) const { return isCommand && command.code == code; }
    bool Is(testkit::HostEntry entry) const { return !isCommand && call.entry == entry; }
};

// How the filter shows the card, from one byte: bit 0 an output pin first,
// bit 1 an input pin whose direction cannot be queried after the card's,
// bit 2 an input pin without a property set after the card's (the last
// input pin then has none), bit 3 an output pin last; bits 4-5 what
// EnumPins gives: its enumerator with S_OK, with S_FALSE, E_FAIL and none,
// S_OK and none. 0 is the card's pin alone.
using PinLayout = uint8_t;

class FuzzRig {
public:
    explicit FuzzRig(LockstepWorker& worker, PinLayout layout = 0);
    // Destroys a live instance (with its checks) and checks the partners.
    ~FuzzRig();
    FuzzRig(const FuzzRig&) = delete;
    FuzzRig& operator=(const FuzzRig&) = delete;

    IBdaExtInterface* instance() const { return instance_; }
    // Whether creation can find the card behind the filter's last input pin.
    bool CardReachable() const { return reachable_; }
    // An instance on the host (or on none); false when creation gave none.
    bool Create(bool withHost = true);
    void Destroy();
    // No malformed command at the card, no call of the host after
    // destruction, of Reserved0 or with a null record: what can be checked
    // while an instance holds its references.
    void CheckPartners() const;
    // The commands and calls since the last take, merged by their order;
    // the recordings are cleared, so memory stays bounded.
    std::vector<TraceEvent> Take();

    testkit::SimCard card;
    testkit::SimFilter filter;
    testkit::RecordingHost host;

private:
    // The kit's audit, as the tests end with: with no instance, no reference
    // held and no violation seen.
    void Audit(const char* when) const;

    LockstepWorker& worker_;
    const long kernelObjectsBefore_;
    bool reachable_ = true;
    IBdaExtInterface* instance_ = nullptr;
};

// A rig fuzzer's start: writes its seeds and exits when asked to (see
// seed_writer.h), otherwise puts the worker in lock step for the whole run.
LockstepWorker* StartRigFuzzer(int argc, char** argv, std::vector<Seed> (*seeds)());

}  // namespace zuvi_fuzz
