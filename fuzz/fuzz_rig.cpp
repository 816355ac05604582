/*
 * Runs one plug-in instance between a simulated card, filter and host, and checks that it leaves
 * nothing behind. The constructor builds the filter's pins from a layout byte and notes how many
 * kernel objects are live. Create and Destroy go through the exported functions and let the worker
 * settle before anything is judged; Destroy then compares threads, kernel objects and references
 * with what they should be. Take drains the recordings of card and host into one ordered trace.
 */
#include "fuzz/fuzz_rig.h"

#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/seams.h"
#include "sim/audit.h"

extern "C" IBdaExtInterface* BdaExt_CreateInstance2(IBdaExtHost* host, uintptr_t unused,
                                                    IBaseFilter* filter);
extern "C" void BdaExt_DestroyInstance(IBdaExtInterface* instance);

namespace zuvi_fuzz {

namespace {

// The failure lines of the device commands are the reliability tests'
// business; here they would only slow the run down.
void DropDebugLine(void* /*context*/, LPCWSTR /*text*/) {}

}  // namespace

LockstepWorker* StartRigFuzzer(int argc, char** argv, std::vector<Seed> (*seeds)()) {
    WriteSeedsIfAsked(argc, argv, seeds);
    return new LockstepWorker();
}

FuzzRig::FuzzRig(LockstepWorker& worker, PinLayout layout)
    : worker_(worker), kernelObjectsBefore_(ZuviLiveKernelObjects()) {
    ZuviSetDebugSink(&DropDebugLine, nullptr);
    if ((layout & 1) != 0) filter.addPin(testkit::outputPin());
    filter.addPin(testkit::inputPin(&card));
    if ((layout & 2) != 0) filter.addPin({PINDIR_INPUT, E_FAIL, nullptr});
    if ((layout & 4) != 0) filter.addPin(testkit::inputPin());
    if ((layout & 8) != 0) filter.addPin(testkit::outputPin());
    static const struct {
        HRESULT result;
        bool handOut;
    } kEnumerations[] = {{S_OK, true}, {S_FALSE, true}, {E_FAIL, false}, {S_OK, false}};
    const auto& enumeration = kEnumerations[(layout >> 4) & 3];
    filter.setEnumPins(enumeration.result, enumeration.handOut);
    // Creation can reach the card when no input pin without a property set follows the card's and
    // EnumPins gives S_OK with an enumerator. Layout 0x0B still allows it; 0x04 and 0x10 do not.
    reachable_ = (layout & 4) == 0 && ((layout >> 4) & 3) == 0;
}

FuzzRig::~FuzzRig() {
    if (instance_ != nullptr) {
        Destroy();
    } else {
        Audit("at the end");
    }
    ZuviSetDebugSink(nullptr, nullptr);
}

bool FuzzRig::Create(bool withHost) {
    if (instance_ != nullptr) Violation("a second instance on the rig");
    // The host counts as alive from before creation until BdaExt_DestroyInstance has returned, so
    // calls made inside either are allowed and a later one is a violation.
    host.markAlive();
    instance_ = BdaExt_CreateInstance2(withHost ? &host : nullptr, 0, &filter);
    worker_.Settle();
    if (instance_ == nullptr) Audit("after a failed creation");
    return instance_ != nullptr;
}

void FuzzRig::Destroy() {
    BdaExt_DestroyInstance(instance_);
    instance_ = nullptr;
    host.markDestroyed();
    worker_.Settle();
    Require(ZuviRunningThreads() == 0, "a worker runs on after destruction");
    Require(ZuviLiveKernelObjects() == kernelObjectsBefore_,
            "an event or a thread handle outlived its instance");
    Audit("after destruction");
}

void FuzzRig::Audit(const char* when) const {
    const std::vector<std::string> problems =
        testkit::auditPartners(card, filter, host.violations());
    if (problems.empty()) return;
    std::string all = when;
    for (const std::string& problem : problems) all += "\n  " + problem;
    Violation(all);
}

void FuzzRig::CheckPartners() const {
    for (const std::string& v : host.violations()) Violation("host: " + v);
    for (const std::string& v : card.violations()) Violation("card: " + v);
}

std::vector<TraceEvent> FuzzRig::Take() {
    std::vector<TraceEvent> events;
    for (testkit::RecordedCommand& command : card.commands()) {
        TraceEvent event;
        event.isCommand = true;
        event.command = std::move(command);
        events.push_back(std::move(event));
    }
    for (testkit::HostCall& call : host.calls()) {
        TraceEvent event;
        event.call = std::move(call);
        events.push_back(std::move(event));
    }
    card.clearCommands();
    host.clearCalls();
    // Commands and host calls were appended as two blocks; the sequence numbers restore the order
    // in which they alternated.
    std::sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) {
        const uint64_t x = a.isCommand ? a.command.sequence : a.call.sequence;
        const uint64_t y = b.isCommand ? b.command.sequence : b.call.sequence;
        return x < y;
    });
    CheckPartners();
    return events;
}

}  // namespace zuvi_fuzz
