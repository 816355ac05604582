// Slow and concurrent partners: a card or host that stalls inside a call
// until the test lets it go, while the host's other threads disable CI,
// destroy the instance, change the service or enable CI at the same time.
// What must hold: a stopped worker does nothing more, one worker acts at a
// time, every section request the host hands out is stopped exactly once,
// and no channel change is lost while CI stays enabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/tk_sequence.h"
#include "sim/tk_thread.h"
#include "testkit/reference_pmt.h"
#include "testkit/service_record_builder.h"
#include "tests/plugin_rig.h"

using testkit::Bytes;
using testkit::HostCall;
using testkit::HostEntry;
using testkit::RecordedCommand;

namespace {

constexpr DWORD kWaitMs = 5000;
// Longer than a worker cycle: long enough for a second worker to show.
constexpr DWORD kQuietMs = 450;

const Bytes& kSection = testkit::kReferencePmt;  // program 18, CA PMT for 0x101/0x102
const Bytes& kCaPmt = testkit::kReferenceCaPmt;

ServiceRecord Tuned(uint16_t pmtPid = 0x0A0) {
    return testkit::referenceService().pmtPid(pmtPid).build();
}

MmiObject MenuObject() {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    std::strcpy(object.Title, "Main menu");
    std::strcpy(object.Items[0], "Subscriptions");
    object.ItemCount = 1;
    object.Type = kMmiTypeMenu;
    return object;
}

void Deliver(IBdaExtInterface* instance, const Bytes& section) {
    instance->OnSection(section.data(), static_cast<int32_t>(section.size()));
}

// The rig, and the first call of the worker's that a test chose, held
// inside the partner until the test releases it.
class Stall : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<PluginRig>(false);
        tester_ = GetCurrentThreadId();
    }
    // The rig audits itself as it goes.
    void TearDown() override {
        release_.open();
        rig_.reset();
#ifndef _WIN32
        ZuviSetResetHook(nullptr, nullptr);
#else
        if (stalledHandle_ != nullptr) CloseHandle(stalledHandle_);
#endif
    }

    testkit::SimCard& card() { return rig_->card; }
    testkit::RecordingHost& host() { return rig_->host; }
    IBdaExtInterface* instance() { return rig_->instance; }

    void StartCi() {
        ASSERT_NE(rig_->Create(), nullptr);
        ASSERT_EQ(instance()->EnableCi(1), 1);
    }

    // The worker's next command of this code stalls.
    void StallCard(uint32_t code) {
        card().setHook([this, code](const RecordedCommand& c) {
            if (c.code != code || c.threadId == tester_ || armed_.exchange(false) == false) return;
            Held(c.sequence, c.threadId);
        });
        armed_.store(true);
    }
    // A poll under way, its next command of this code stalled.
    void StallAPoll(uint32_t code) {
        card().setMmiObject(MenuObject());
        ASSERT_NO_FATAL_FAILURE(StartCi());
        ASSERT_EQ(instance()->OpenMmi(0), 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::OnMmiMenu));
        StallCard(code);
        ASSERT_TRUE(inside_.wait(kWaitMs));
    }
    // The worker inside StartSectionFilter for the reference service, which
    // is to return id 42.
    void StallAStart() {
        ASSERT_NO_FATAL_FAILURE(StartCi());
        host().queueRequestIds({42});
        StallHost(HostEntry::StartSectionFilter);
        const ServiceRecord service = Tuned();
        instance()->SetService(&service, 1);
        ASSERT_TRUE(inside_.wait(kWaitMs));
    }
    // The worker's next call of this entry stalls.
    void StallHost(HostEntry entry) {
        host().setHook(entry, [this](const HostCall& call) {
            if (call.threadId == tester_ || armed_.exchange(false) == false) return;
            Held(call.sequence, call.threadId);
        });
        armed_.store(true);
    }

#ifndef _WIN32
    // The worker's next reset of an event holds it just before the reset,
    // as if it were preempted there (the native platform's seam).
    void StallAtReset() {
        resetArmed_.store(true);
        ZuviSetResetHook(&HoldAtReset, this);
    }
#endif

    // The stalled worker's traffic after its stalled call began.
    std::vector<std::string> AfterStall() {
        std::vector<std::string> late;
        for (const RecordedCommand& c : card().commands()) {
            if (c.threadId == stalledThread_.load() && c.sequence > stalledAt_.load()) {
                late.push_back(c.name());
            }
        }
        for (const HostCall& call : host().calls()) {
            if (call.threadId == stalledThread_.load() && call.sequence > stalledAt_.load()) {
                late.push_back(testkit::entryName(call.entry));
            }
        }
        return late;
    }

    // The stalled worker, let go, has ended.
    bool StalledWorkerEnded() {
#ifndef _WIN32
        for (int i = 0; i < 1000 && ZuviRunningThreads() != 0; ++i) testkit::tkSleep(5);
        return ZuviRunningThreads() == 0;
#else
        return stalledHandle_ != nullptr &&
               WaitForSingleObject(stalledHandle_, kWaitMs) == WAIT_OBJECT_0;
#endif
    }

    // Every thread the plug-in started has ended and the instance is gone:
    // the kit's audit, before the case looks at what happened.
    void Settle() {
        for (const std::string& problem : rig_->audit()) ADD_FAILURE() << problem;
    }

    testkit::TkGate inside_;
    testkit::TkGate release_;
    std::atomic<uint64_t> stalledAt_{0};
    std::atomic<DWORD> stalledThread_{0};
    DWORD tester_ = 0;
    std::unique_ptr<PluginRig> rig_;

private:
#ifndef _WIN32
    static void HoldAtReset(void* context, HANDLE) {
        auto* self = static_cast<Stall*>(context);
        if (GetCurrentThreadId() == self->tester_ || !self->resetArmed_.exchange(false)) return;
        self->Held(testkit::tkNextSequence(), GetCurrentThreadId());
    }
    std::atomic<bool> resetArmed_{false};
#endif

    void Held(uint64_t sequence, DWORD thread) {
        stalledAt_.store(sequence);
        stalledThread_.store(thread);
#ifdef _WIN32
        // Taken while the thread surely runs, so that its end can be awaited.
        if (stalledHandle_ == nullptr) {
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &stalledHandle_, SYNCHRONIZE, FALSE, 0);
        }
#endif
        inside_.open();
        release_.wait(20000);
    }

    std::atomic<bool> armed_{false};
#ifdef _WIN32
    HANDLE stalledHandle_ = nullptr;
#endif
};

// --- A late worker: stalled inside a call when the host stops it ---

// Where the worker stalls, and what the host does meanwhile. In every case
// the stalled worker issues no command and makes no call once let go, and
// nothing is left behind. Disabled or destroyed: a new instance on the card
// finds the module's screen. Enabled again at once: CI is enabled while the
// old worker still stalls, nothing is served until it has ended, and then
// the next zap, and the MMI, are served once, by the new worker.
enum class StallPoint { StateRead, ObjectRead, SectionRequest };
enum class HostMove { Disable, Destroy, Reenable };

struct LateCase {
    const char* name;
    StallPoint stall;
    HostMove move;
};

class LateWorker : public Stall, public ::testing::WithParamInterface<LateCase> {
protected:
    void StallThere(StallPoint stall) {
        switch (stall) {
            case StallPoint::StateRead:
                StallAPoll(QORLIX_IOCTL_CI_GET_STATE);
                break;
            case StallPoint::ObjectRead:
                StallAPoll(QORLIX_IOCTL_CI_GET_MMI);
                break;
            case StallPoint::SectionRequest:
                StallAStart();
                break;
        }
    }

    // The new worker's zap and MMI, once the stalled one is out.
    void ExpectTheNewWorkerServes(StallPoint stall) {
        const ServiceRecord service = Tuned(0x0B0);
        const uint64_t zapped = testkit::tkNextSequence();
        instance()->SetService(&service, 1);
        EXPECT_FALSE(host().waitForCall(HostEntry::StartSectionFilter,
                                        host().count(HostEntry::StartSectionFilter) + 1, kQuietMs))
            << "served while the retired worker still runs";
        release_.open();
        auto newStarts = [&](const std::vector<HostCall>& calls) {
            return std::count_if(calls.begin(), calls.end(), [&](const HostCall& call) {
                return call.entry == HostEntry::StartSectionFilter && call.sequence > zapped;
            });
        };
        ASSERT_TRUE(host().waitFor(
            [&](const std::vector<HostCall>& calls) { return newStarts(calls) >= 1; }));
        EXPECT_FALSE(host().waitFor(
            [&](const std::vector<HostCall>& calls) { return newStarts(calls) >= 2; }, kQuietMs))
            << "the zap was served twice";
        const HostCall start = *host().last(HostEntry::StartSectionFilter);
        EXPECT_NE(start.threadId, stalledThread_.load());
        EXPECT_EQ(start.pid, 0x0B0u);
        if (stall == StallPoint::SectionRequest) {
            // The new worker stopped the id the old one stored late.
            EXPECT_EQ(host().calls(HostEntry::StopSectionFilter).at(0).requestId, 42);
        }
        // The road goes on to the module.
        Deliver(instance(), kSection);
        ASSERT_TRUE(card().waitForCommand(QORLIX_IOCTL_CI_SEND_PMT));
        EXPECT_EQ(card().lastCaPmt(), kCaPmt);
        // And the MMI, on the new worker.
        card().setMmiObject(MenuObject());
        ASSERT_EQ(instance()->OpenMmi(0), 1);
        ASSERT_TRUE(host().waitFor([&](const std::vector<HostCall>& calls) {
            return std::any_of(calls.begin(), calls.end(), [&](const HostCall& call) {
                return call.entry == HostEntry::OnMmiMenu && call.sequence > zapped;
            });
        }));
    }
};

TEST_P(LateWorker, GoesNoFurtherAndLeavesNothingBehind) {
    const LateCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StallThere(c.stall));
    switch (c.move) {
        case HostMove::Destroy: {
            // Not held beyond its bounded wait by a worker inside a call.
            rig_->Destroy();
            EXPECT_EQ(card().refCount(), 1) << "the late worker still uses the channel";
            // Another instance works meanwhile.
            PluginRig other;
            ASSERT_NE(other.instance, nullptr);
            ASSERT_EQ(other.instance->EnableCi(1), 1);
            const ServiceRecord service = Tuned();
            other.instance->SetService(&service, 1);
            ASSERT_TRUE(other.host.waitForCall(HostEntry::StartSectionFilter));
            release_.open();
            break;
        }
        case HostMove::Disable:
            EXPECT_EQ(instance()->EnableCi(0), 1);
            EXPECT_EQ(instance()->IsCiEnabled(), 0);
            release_.open();
            rig_->Destroy();
            break;
        case HostMove::Reenable:
            EXPECT_EQ(instance()->EnableCi(0), 1);
            EXPECT_EQ(instance()->IsCiEnabled(), 0);
            // Returns at once, with CI enabled, although the old worker still runs.
            EXPECT_EQ(instance()->EnableCi(1), 1);
            EXPECT_EQ(instance()->IsCiEnabled(), 1);
            ASSERT_NO_FATAL_FAILURE(ExpectTheNewWorkerServes(c.stall));
            rig_->Destroy();
            break;
    }
    Settle();
    const std::vector<std::string> late = AfterStall();
    EXPECT_TRUE(late.empty()) << "after its stop the worker went on with " << late.front();
    if (c.stall == StallPoint::SectionRequest && c.move == HostMove::Destroy) {
        // The id came back after destruction: left running, as the host's
        // notes say, rather than stopped through a destroyed host.
        EXPECT_EQ(host().count(HostEntry::StopSectionFilter), 0u);
    } else {
        EXPECT_EQ(host().unmatchedRequests(), "");
    }
    EXPECT_EQ(card().refCount(), 0);
    if (c.move == HostMove::Reenable) return;

    // A new instance on the same card finds the module's screen.
    host().markAlive();
    card().setMmiObject(MenuObject());
    ASSERT_NE(rig_->Create(), nullptr);
    ASSERT_EQ(instance()->EnableCi(1), 1);
    ASSERT_EQ(instance()->OpenMmi(0), 1);
    ASSERT_TRUE(host().waitFor([&](const std::vector<HostCall>& calls) {
        return std::any_of(calls.begin(), calls.end(), [&](const HostCall& call) {
            return call.entry == HostEntry::OnMmiMenu && call.sequence > stalledAt_.load();
        });
    }));
}

INSTANTIATE_TEST_SUITE_P(
    StallAndMove, LateWorker,
    ::testing::Values(
        LateCase{"StateReadThenDisabled", StallPoint::StateRead, HostMove::Disable},
        LateCase{"StateReadThenDestroyed", StallPoint::StateRead, HostMove::Destroy},
        LateCase{"StateReadThenReenabled", StallPoint::StateRead, HostMove::Reenable},
        LateCase{"ObjectReadThenDisabled", StallPoint::ObjectRead, HostMove::Disable},
        LateCase{"ObjectReadThenDestroyed", StallPoint::ObjectRead, HostMove::Destroy},
        LateCase{"ObjectReadThenReenabled", StallPoint::ObjectRead, HostMove::Reenable},
        LateCase{"SectionRequestThenDisabled", StallPoint::SectionRequest, HostMove::Disable},
        LateCase{"SectionRequestThenDestroyed", StallPoint::SectionRequest, HostMove::Destroy},
        LateCase{"SectionRequestThenReenabled", StallPoint::SectionRequest, HostMove::Reenable}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return info.param.name; });

// A restless host over a slow module: however many toggles come in while
// the old worker stalls, an EnableCi(1) that returned true leaves CI
// enabled, MMI usable, and the next zap served once the stall is over, with
// no more than one retired and one current worker alive.
TEST_F(Stall, ManyTogglesOverAStalledWorkerLeaveCiEnabledAndServing) {
    ASSERT_NO_FATAL_FAILURE(StallAPoll(QORLIX_IOCTL_CI_GET_STATE));
#ifndef _WIN32
    const long withCi = ZuviRunningThreads();
#endif
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("toggle " + std::to_string(i));
        EXPECT_EQ(instance()->EnableCi(0), 1);
        EXPECT_EQ(instance()->IsCiEnabled(), 0);
        EXPECT_EQ(instance()->EnableCi(1), 1);
        EXPECT_EQ(instance()->IsCiEnabled(), 1);
        EXPECT_EQ(instance()->OpenMmi(0), 1);
#ifndef _WIN32
        EXPECT_LE(ZuviRunningThreads(), withCi + 1) << "a third worker";
#endif
    }
    const uint64_t zapped = testkit::tkNextSequence();
    const ServiceRecord service = Tuned();
    instance()->SetService(&service, 1);
    release_.open();
    ASSERT_TRUE(host().waitFor([&](const std::vector<HostCall>& calls) {
        return std::any_of(calls.begin(), calls.end(), [&](const HostCall& call) {
            return call.entry == HostEntry::StartSectionFilter && call.sequence > zapped;
        });
    })) << "the zap after the toggles was never served";
    EXPECT_FALSE(host().waitForCall(HostEntry::StartSectionFilter, 2, kQuietMs))
        << "served by more than one worker";
    EXPECT_TRUE(AfterStall().empty()) << AfterStall().front();
    rig_->Destroy();
    Settle();
}

// The worker has woken for a channel change and is preempted before it
// resets the event; meanwhile the host disables, enables and zaps again. The
// retired worker's reset swallows that zap's wake: its successor must still
// serve it.
#ifndef _WIN32
TEST_F(Stall, ARetiredWorkersResetCostsItsSuccessorNoPost) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    StallAtReset();
    const ServiceRecord first = Tuned(0x0A0);
    instance()->SetService(&first, 1);
    ASSERT_TRUE(inside_.wait(kWaitMs));
    EXPECT_EQ(instance()->EnableCi(0), 1);
    EXPECT_EQ(instance()->EnableCi(1), 1);
    const ServiceRecord next = Tuned(0x0B0);
    instance()->SetService(&next, 1);
    release_.open();
    ASSERT_TRUE(host().waitFor([](const std::vector<HostCall>& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const HostCall& call) {
            return call.entry == HostEntry::StartSectionFilter && call.pid == 0x0B0;
        });
    })) << "the zap made while the old worker was held was lost";
    EXPECT_NE(host().last(HostEntry::StartSectionFilter)->threadId, stalledThread_.load());
    EXPECT_EQ(host().count(HostEntry::StartSectionFilter), 1u) << "the retired worker served";
    rig_->Destroy();
    Settle();
}
#endif

// --- Destruction with a worker's call under way ---

// Where the worker is when the host destroys the instance. The partner lets
// it go while destruction waits: natively the moment destruction begins its
// bounded wait, on Windows 300 ms after destruction began (a third of the
// bound).
enum class InFlight { HostCall, DeviceCommand, BeforeACommand };

struct InFlightCase {
    const char* name;
    InFlight where;
};

class DestroyedInFlight : public Stall, public ::testing::WithParamInterface<InFlightCase> {
protected:
    // Runs the destruction on a thread of its own, lets the stalled partner
    // go while it waits, and returns the sequence right after it returned.
    uint64_t DestroyAndRelease() {
        std::atomic<DWORD> destroyer{0};
        std::atomic<uint64_t> returned{0};
#ifndef _WIN32
        struct Waiting {
            std::atomic<DWORD>* destroyer;
            testkit::TkGate* release;
        } waiting{&destroyer, &release_};
        ZuviSetWaitHook(
            [](void* context, HANDLE handle, DWORD milliseconds) {
                auto* w = static_cast<Waiting*>(context);
                if (GetCurrentThreadId() == w->destroyer->load() && milliseconds > 100) {
                    w->release->open();
                }
                return ZuviRealWait(handle, milliseconds);
            },
            &waiting);
#endif
        {
            testkit::TkThread destroying([&] {
                destroyer.store(GetCurrentThreadId());
                rig_->Destroy();
                returned.store(testkit::tkNextSequence());
            });
#ifdef _WIN32
            testkit::tkSleep(300);
            release_.open();
#endif
        }
#ifndef _WIN32
        ZuviSetWaitHook(nullptr, nullptr);
#endif
        destroyer_ = destroyer.load();
        return returned.load();
    }

    DWORD destroyer_ = 0;
};

TEST_P(DestroyedInFlight, ReturnsOnlyOnceTheCallIsOverAndStopsWhatItReturned) {
    switch (GetParam().where) {
        case InFlight::HostCall:
            ASSERT_NO_FATAL_FAILURE(StallAStart());
            break;
        case InFlight::DeviceCommand:
            ASSERT_NO_FATAL_FAILURE(StallAPoll(QORLIX_IOCTL_CI_GET_STATE));
            break;
        case InFlight::BeforeACommand:
#ifdef _WIN32
            GTEST_SKIP() << "needs the native platform's reset seam";
#else
            // Past its last stop check, just before the state read it serves.
            ASSERT_NO_FATAL_FAILURE(StartCi());
            StallAtReset();
            card().setMmiObject(MenuObject());
            ASSERT_EQ(instance()->OpenMmi(0), 1);
            ASSERT_TRUE(inside_.wait(kWaitMs));
#endif
            break;
    }
    const uint64_t returned = DestroyAndRelease();
    ASSERT_NE(returned, 0u);
    Settle();
    // Whatever the worker did once let go came before destruction returned.
    for (const RecordedCommand& c : card().commands()) {
        EXPECT_LT(c.sequence, returned) << c.name() << " after destruction returned";
    }
    for (const HostCall& call : host().calls()) {
        EXPECT_LT(call.sequence, returned)
            << testkit::entryName(call.entry) << " after destruction returned";
    }
    if (GetParam().where == InFlight::HostCall) {
        // The id the late call returned is stopped, on the host's thread.
        ASSERT_EQ(host().count(HostEntry::StopSectionFilter), 1u);
        EXPECT_EQ(host().last(HostEntry::StopSectionFilter)->requestId, 42);
        EXPECT_EQ(host().last(HostEntry::StopSectionFilter)->threadId, destroyer_);
    }
    if (GetParam().where == InFlight::BeforeACommand) {
        EXPECT_GT(card().count(QORLIX_IOCTL_CI_GET_STATE), 0u) << "the read it was about to make";
    }
    EXPECT_EQ(host().unmatchedRequests(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Where, DestroyedInFlight,
    ::testing::Values(InFlightCase{"InsideStartSectionFilter", InFlight::HostCall},
                      InFlightCase{"InsideAStateRead", InFlight::DeviceCommand},
                      InFlightCase{"PastItsLastStopCheck", InFlight::BeforeACommand}),
    [](const ::testing::TestParamInfo<InFlightCase>& info) { return info.param.name; });

// --- No host call while a lock of the plug-in is held ---

// A host whose StopSectionFilter takes a lock of its own that another of its
// threads holds while it calls EnableCi. If the plug-in held a lock of its
// own around StopSectionFilter, the other thread's EnableCi would wait for
// it and the handler could never finish.
enum class Stopper { Disable, EnableAfterALateId, Destroy };

struct StopperCase {
    const char* name;
    Stopper how;
};

class HostLockInStop : public Stall, public ::testing::WithParamInterface<StopperCase> {};

TEST_P(HostLockInStop, AnotherThreadsEnableCiIsNotHeldUp) {
    std::atomic<int> handled{0};
    std::atomic<int> heldUp{0};
    const Stopper how = GetParam().how;
    // Joined when the case ends: a plug-in holding a lock would keep the
    // other thread waiting until this handler has returned.
    std::unique_ptr<testkit::TkThread> other;
    testkit::TkGate done;
    // The hook holds this case's locals: it goes before they do, even when
    // an assertion ends the case early.
    struct Unhook {
        testkit::RecordingHost& host;
        ~Unhook() { host.setHook(HostEntry::StopSectionFilter, nullptr); }
    } unhook{host()};
    host().setHook(HostEntry::StopSectionFilter, [&](const HostCall&) {
        if (other) return;
        // The other thread holds the host's lock and is in EnableCi; this
        // handler needs that lock, so it waits for that call to return.
        IBdaExtInterface* plugIn = instance();
        other = std::make_unique<testkit::TkThread>([&, plugIn] {
            plugIn->EnableCi(how == Stopper::EnableAfterALateId ? 1 : 0);
            done.open();
        });
        if (!done.wait(kWaitMs)) heldUp.fetch_add(1);
        handled.fetch_add(1);
    });
    if (how == Stopper::EnableAfterALateId) {
        // A request the stopped worker stored as it ended, stopped by the
        // host's next enabling. The worker has ended first: had it stored
        // the id while the enabling ran, the id would be left to the next
        // worker's give-up.
        ASSERT_NO_FATAL_FAILURE(StallAStart());
        EXPECT_EQ(instance()->EnableCi(0), 1);
        release_.open();
        ASSERT_TRUE(StalledWorkerEnded());
        EXPECT_EQ(instance()->EnableCi(1), 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StopSectionFilter));
    } else {
        ASSERT_NO_FATAL_FAILURE(StartCi());
        const ServiceRecord service = Tuned();
        instance()->SetService(&service, 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter));
        if (how == Stopper::Disable) {
            EXPECT_EQ(instance()->EnableCi(0), 1);
        } else {
            rig_->Destroy();
        }
    }
    for (int i = 0; i < 400 && handled.load() == 0; ++i) testkit::tkSleep(5);
    EXPECT_GE(handled.load(), 1);
    EXPECT_EQ(heldUp.load(), 0) << "a lock of the plug-in was held across StopSectionFilter";
    other.reset();
    rig_->Destroy();
    Settle();
    EXPECT_EQ(host().unmatchedRequests(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HostLockInStop,
    ::testing::Values(StopperCase{"DisableWithARequest", Stopper::Disable},
                      StopperCase{"EnableAfterALateId", Stopper::EnableAfterALateId},
                      StopperCase{"DestroyWithARequest", Stopper::Destroy}),
    [](const ::testing::TestParamInfo<StopperCase>& info) { return info.param.name; });

// --- A section request started while the host withdraws it ---

enum class Withdrawal { Reset, NotApplied, OtherService, Disable };

struct WithdrawCase {
    const char* name;
    Withdrawal how;
};

class WithdrawnDuringStart : public Stall, public ::testing::WithParamInterface<WithdrawCase> {};

TEST_P(WithdrawnDuringStart, TheIdIsStoppedExactlyOnce) {
    const Withdrawal how = GetParam().how;
    ASSERT_NO_FATAL_FAILURE(StallAStart());
    const ServiceRecord service = Tuned();
    const ServiceRecord other = Tuned(0x0B0);
    switch (how) {
        case Withdrawal::Reset:
            instance()->ResetService();
            break;
        case Withdrawal::NotApplied:
            instance()->SetService(&service, 0);
            break;
        case Withdrawal::OtherService:
            instance()->SetService(&other, 1);
            break;
        case Withdrawal::Disable:
            EXPECT_EQ(instance()->EnableCi(0), 1);
            break;
    }
    EXPECT_EQ(host().count(HostEntry::StopSectionFilter), 0u) << "nothing to stop yet";
    release_.open();
    if (how == Withdrawal::Disable) {
        // The worker was stopped: it leaves the id to the host's next call.
        for (int i = 0; i < 400 && host().count(HostEntry::StopSectionFilter) == 0; ++i) {
            testkit::tkSleep(5);
            EXPECT_EQ(instance()->EnableCi(0), 1);
        }
        ASSERT_EQ(host().count(HostEntry::StopSectionFilter), 1u);
        EXPECT_EQ(host().last(HostEntry::StopSectionFilter)->threadId, tester_);
    } else {
        // CI stays enabled: the worker stops it as soon as the call returns.
        ASSERT_TRUE(host().waitForCall(HostEntry::StopSectionFilter));
        EXPECT_EQ(host().calls(HostEntry::StopSectionFilter)[0].threadId, stalledThread_.load());
    }
    EXPECT_EQ(host().calls(HostEntry::StopSectionFilter)[0].requestId, 42);
    if (how == Withdrawal::OtherService) {
        // ... and serves the new service.
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter, 2));
        EXPECT_EQ(host().last(HostEntry::StartSectionFilter)->pid, 0x0B0u);
    }
    rig_->Destroy();
    EXPECT_EQ(host().unmatchedRequests(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WithdrawnDuringStart,
    ::testing::Values(WithdrawCase{"ResetService", Withdrawal::Reset},
                      WithdrawCase{"SetServiceNotApplied", Withdrawal::NotApplied},
                      WithdrawCase{"SetServiceOfAnother", Withdrawal::OtherService},
                      WithdrawCase{"EnableCiOff", Withdrawal::Disable}),
    [](const ::testing::TestParamInfo<WithdrawCase>& info) { return info.param.name; });

// Disabled while the call runs, enabled again at once: the new worker, once
// the old one is out, stops what the old one started.
TEST_F(Stall, AnIdLeftByARetiredWorkerIsStoppedByTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(StallAStart());
    EXPECT_EQ(instance()->EnableCi(0), 1);
    EXPECT_EQ(instance()->EnableCi(1), 1);
    release_.open();
    ASSERT_TRUE(host().waitForCall(HostEntry::StopSectionFilter));
    const HostCall stop = *host().last(HostEntry::StopSectionFilter);
    EXPECT_EQ(stop.requestId, 42);
    EXPECT_NE(stop.threadId, stalledThread_.load());
    EXPECT_FALSE(host().waitForCall(HostEntry::StartSectionFilter, 2, kQuietMs));
    EXPECT_EQ(host().unmatchedRequests(), "");
}

#ifndef _WIN32
// The stalled worker stores its id and ends just after enabling has looked
// for a left id and before it looks for a predecessor (the reset of the
// event lies between the two): the new worker, with no one to wait for,
// stops the id all the same.
TEST_F(Stall, AnIdStoredWhileEnablingIsStoppedByTheNewWorker) {
    ASSERT_NO_FATAL_FAILURE(StallAStart());
    const long before = ZuviRunningThreads() - 1;
    EXPECT_EQ(instance()->EnableCi(0), 1);
    struct Late {
        DWORD tester;
        testkit::TkGate* release;
        long before;
        std::atomic<bool> armed{true};
    } late{tester_, &release_, before};
    ZuviSetResetHook(
        [](void* context, HANDLE) {
            auto* l = static_cast<Late*>(context);
            if (GetCurrentThreadId() != l->tester || !l->armed.exchange(false)) return;
            l->release->open();
            for (int i = 0; i < 1000 && ZuviRunningThreads() != l->before; ++i) {
                testkit::tkSleep(5);
            }
        },
        &late);
    EXPECT_EQ(instance()->EnableCi(1), 1);
    ZuviSetResetHook(nullptr, nullptr);
    ASSERT_EQ(ZuviRunningThreads(), before + 1) << "the stalled worker did not end in time";
    ASSERT_TRUE(host().waitForCall(HostEntry::StopSectionFilter)) << "id 42 left running";
    EXPECT_EQ(host().last(HostEntry::StopSectionFilter)->requestId, 42);
    EXPECT_EQ(host().unmatchedRequests(), "");
}
#endif

#ifndef _WIN32
// The worker is out of its call when the host destroys the instance: the
// destruction stops the id on the host's thread.
TEST_F(Stall, DestructionStopsAnIdTheStoppedWorkerLeft) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    const long withCi = ZuviRunningThreads();
    host().queueRequestIds({42});
    StallHost(HostEntry::StartSectionFilter);
    const ServiceRecord service = Tuned();
    instance()->SetService(&service, 1);
    ASSERT_TRUE(inside_.wait(kWaitMs));
    EXPECT_EQ(instance()->EnableCi(0), 1);
    release_.open();
    for (int i = 0; i < 1000 && ZuviRunningThreads() != withCi - 1; ++i) testkit::tkSleep(5);
    ASSERT_EQ(ZuviRunningThreads(), withCi - 1) << "the worker has not ended";
    EXPECT_EQ(host().count(HostEntry::StopSectionFilter), 0u);
    rig_->Destroy();
    ASSERT_EQ(host().count(HostEntry::StopSectionFilter), 1u);
    EXPECT_EQ(host().last(HostEntry::StopSectionFilter)->threadId, tester_);
    EXPECT_EQ(host().unmatchedRequests(), "");
}
#endif

// --- Host threads at the same time ---

// A long section of the old service is being built while another thread
// sets a new one: the new one always gets its request and its CA PMT. The
// demultiplexer thread is let go while SetService stops the old request and
// starts a little later in every round, so that the new service's post
// lands at a different point of the build each time.
TEST_F(Stall, AZapDuringASectionBuildIsNeverDisplacedByIt) {
#ifdef _WIN32
    constexpr int kRounds = 40;
#else
    constexpr int kRounds = 160;
#endif
    ASSERT_NO_FATAL_FAILURE(StartCi());
    testkit::PmtBuilder longSection;
    longSection.programNumber(1).pcrPid(0x100);
    // A build as long as a section allows: the taken stream carries 600 CA
    // descriptors, each copied into the object.
    std::vector<Bytes> cas(600, testkit::caDescriptor(0x0100, 0x1F00));
    longSection.stream(0x02, 0x101, cas);
    for (uint16_t pid = 0x200; pid < 0x200 + 60; ++pid) longSection.stream(0x06, pid);
    const Bytes old = longSection.build();
    const ServiceRecord first = testkit::ServiceRecordBuilder()
                                    .programNumber(1)
                                    .pmtPid(0x0A1)
                                    .primaryPid(0x101)
                                    .cookie(testkit::cookiePattern(0x40))
                                    .build();
    const ServiceRecord next = Tuned(0x0A0);
    std::atomic<bool> armed{false};
    std::atomic<bool> go{false};
    // The old request is stopped by SetService on this thread, or, when the
    // worker had not stored its id yet, by the worker right after: either
    // lets the demultiplexer go.
    host().setHook(HostEntry::StopSectionFilter, [&](const HostCall&) {
        if (armed.exchange(false)) go.store(true);
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        instance()->SetService(&first, 1);
        ASSERT_TRUE(host().waitFor([&](const std::vector<HostCall>& calls) {
            return !calls.empty() && calls.back().entry == HostEntry::StartSectionFilter &&
                   calls.back().pid == 0x0A1;
        }));
        const size_t before = host().calls().size();
        const auto lag = std::chrono::nanoseconds((round % 40) * 20);
        go.store(false);
        armed.store(true);
        std::atomic<bool> ready{false};
        {
            testkit::TkThread demux([&] {
                ready.store(true);
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!go.load() && std::chrono::steady_clock::now() < giveUp) {
                }
                const auto start = std::chrono::steady_clock::now() + lag;
                while (std::chrono::steady_clock::now() < start) {
                }
                for (int i = 0; i < 4; ++i) Deliver(instance(), old);
            });
            while (!ready.load()) {
            }
            instance()->SetService(&next, 1);
        }
        EXPECT_TRUE(go.load()) << "the old request was never stopped";
        ASSERT_TRUE(host().waitFor([&](const std::vector<HostCall>& calls) {
            return std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                               [](const HostCall& call) {
                                   return call.entry == HostEntry::StartSectionFilter &&
                                          call.pid == 0x0A0;
                               });
        })) << "the new service never got its section request";
        Deliver(instance(), kSection);
        ASSERT_TRUE(card().waitFor([&](const std::vector<RecordedCommand>& commands) {
            return !commands.empty() && commands.back().code == QORLIX_IOCTL_CI_SEND_PMT &&
                   commands.back().input == kCaPmt;
        })) << "the new service's CA PMT never reached the module";
        card().clearCommands();
    }
    rig_->Destroy();
    EXPECT_EQ(host().unmatchedRequests(), "");
}

TEST_F(Stall, TwoThreadsEnablingStartOneWorkerAndCloseItOnce) {
#ifdef _WIN32
    constexpr int kRounds = 8;
#else
    constexpr int kRounds = 20;
#endif
    ASSERT_NE(rig_->Create(), nullptr);
#ifndef _WIN32
    const long idle = ZuviLiveKernelObjects();
#endif
    const ServiceRecord service = Tuned();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (uint8_t on : {uint8_t{1}, uint8_t{0}}) {
            std::atomic<int> ready{0};
            auto body = [&] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                instance()->EnableCi(on);
            };
            {
                testkit::TkThread a(body);
                testkit::TkThread b(body);
            }
            EXPECT_EQ(instance()->IsCiEnabled(), on);
#ifndef _WIN32
            if (on) {
                EXPECT_EQ(ZuviLiveKernelObjects(), idle + 1) << "one worker";
            }
#endif
            if (on == 0) continue;
            // Two workers would both serve this post.
            const size_t starts = host().count(HostEntry::StartSectionFilter);
            instance()->SetService(&service, 1);
            ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter, starts + 1));
            EXPECT_FALSE(
                host().waitForCall(HostEntry::StartSectionFilter, starts + 2, kQuietMs / 3));
        }
#ifndef _WIN32
        EXPECT_EQ(ZuviLiveKernelObjects(), idle) << "every worker's handle closed";
#endif
    }
    rig_->Destroy();
    EXPECT_EQ(host().unmatchedRequests(), "");
}

// OpenMmi's two reports run on the host's thread: a disabling on another
// thread meanwhile does not swallow them.
TEST_F(Stall, OpenMmiRacingADisableStillReportsBothSlots) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    std::atomic<bool> once{false};
    card().setHook([&](const RecordedCommand& c) {
        if (c.code != QORLIX_IOCTL_CI_INIT_MMI || once.exchange(true)) return;
        testkit::TkThread other([&] { instance()->EnableCi(0); });
    });
    ASSERT_EQ(instance()->OpenMmi(0), 1);
    std::vector<int32_t> slots;
    for (const HostCall& call : host().calls(HostEntry::OnCiStatus)) {
        if (call.threadId == tester_) slots.push_back(call.status().Slot);
    }
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(instance()->IsCiEnabled(), 0);
}

#ifndef _WIN32
// Without its wake event a worker would find every wait failed and flood the
// host with polls: CI is refused instead.
TEST_F(Stall, NoWakeEventNoCi) {
    ZuviFailCreateEvents(1);
    ASSERT_NE(rig_->Create(), nullptr);
    ZuviFailCreateEvents(0);
    const long created = ZuviLiveKernelObjects();
    EXPECT_EQ(instance()->EnableCi(1), 0);
    EXPECT_EQ(instance()->IsCiEnabled(), 0);
    EXPECT_EQ(ZuviLiveKernelObjects(), created) << "no worker started";
    EXPECT_EQ(instance()->OpenMmi(0), 0);
}
#endif

// --- Everything at once, with slow partners ---

// A host's own lock, recursive as a critical section is, taken with a
// deadline so that a plug-in that calls the host with a lock of its own held
// shows as a failure, not a hang.
class HostLock {
public:
    bool lock() {
        const DWORD me = GetCurrentThreadId();
        if (owner_.load() == me) {
            ++depth_;
            return true;
        }
        for (int waited = 0; waited < 5000; ++waited) {
            DWORD none = 0;
            if (owner_.compare_exchange_strong(none, me)) {
                depth_ = 1;
                return true;
            }
            testkit::tkSleep(1);
        }
        return false;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(0);
    }

private:
    std::atomic<DWORD> owner_{0};
    int depth_ = 0;  // the owner's
};

// Several host threads zap, deliver sections, enable and disable CI and, at
// the end of each round, destroy the instance, against a card whose commands
// take 0 to 300 ms (a state read now and then 700 ms, so that toggles pile
// up over a stalled worker) and a host that blocks now and then, takes its
// own lock inside StopSectionFilter and holds it while it calls EnableCi.
// After each round:
// every id stopped exactly once, nothing reached card or host after the
// destruction returned, and, once things are quiet with CI enabled, the last
// zap still reaches the module.
TEST(SlowPartners, ZapsSectionsTogglesAndTeardownLoseNothing) {
#if defined(_WIN32)
    constexpr int kRounds = 4;
    constexpr int kOperations = 20;
#else
    constexpr int kRounds = 10;
    constexpr int kOperations = 40;
#endif
#ifndef _WIN32
    const long baseline = ZuviLiveKernelObjects();
#endif
    std::mt19937 random(20261224);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PluginRig rig(false);
        rig.card.setMmiObject(MenuObject());
        std::mt19937 cardRandom(random());
        testkit::TkMutex randomMutex;
        rig.card.setHook([&](const RecordedCommand& c) {
            DWORD pause = 0;
            {
                testkit::TkLockGuard held(randomMutex);
                pause = cardRandom() % 4 == 0 ? cardRandom() % 300 : 0;
                if (c.code == QORLIX_IOCTL_CI_GET_STATE && cardRandom() % 8 == 0) pause = 700;
            }
            testkit::tkSleep(pause);
        });
        std::atomic<int> hostCalls{0};
        HostLock hostLock;
        std::atomic<int> lockTimeouts{0};
        for (HostEntry entry : {HostEntry::StartSectionFilter, HostEntry::StopSectionFilter,
                                HostEntry::OnMmiMenu, HostEntry::OnCiStatus}) {
            rig.host.setHook(entry, [&, entry](const HostCall&) {
                if (hostCalls.fetch_add(1) % 7 == 3) testkit::tkSleep(150);
                if (entry != HostEntry::StopSectionFilter) return;
                if (!hostLock.lock()) {
                    lockTimeouts.fetch_add(1);
                    return;
                }
                hostLock.unlock();
            });
        }
        ASSERT_NE(rig.Create(), nullptr);
        IBdaExtInterface* instance = rig.instance;
        ASSERT_EQ(instance->EnableCi(1), 1);
        {
            std::vector<std::unique_ptr<testkit::TkThread>> threads;
            for (int t = 0; t < 3; ++t) {
                const uint32_t seed = random();
                threads.push_back(std::make_unique<testkit::TkThread>([&, t, seed] {
                    std::mt19937 mine(seed);
                    for (int i = 0; i < kOperations; ++i) {
                        const ServiceRecord service =
                            Tuned(static_cast<uint16_t>(0x0A0 + mine() % 4));
                        switch ((mine() + static_cast<uint32_t>(t)) % 8) {
                            case 0:
                            case 1:
                                instance->SetService(&service, 1);
                                break;
                            case 2:
                            case 3:
                                Deliver(instance, kSection);
                                break;
                            case 4:
                                instance->ResetService();
                                break;
                            case 5:
                                if (hostLock.lock()) {
                                    instance->EnableCi(static_cast<uint8_t>(mine() % 2));
                                    hostLock.unlock();
                                }
                                break;
                            case 6:
                                instance->OpenMmi(0);
                                break;
                            default:
                                testkit::tkSleep(mine() % 50);
                        }
                    }
                }));
            }
        }
        // Quiet, CI enabled: the last zap reaches the module.
        ASSERT_EQ(instance->EnableCi(1), 1);
        ASSERT_EQ(instance->IsCiEnabled(), 1);
        const uint64_t zapped = testkit::tkNextSequence();
        const ServiceRecord last = Tuned(0x0AF);
        instance->SetService(&last, 1);
        ASSERT_TRUE(rig.host.waitFor(
            [&](const std::vector<HostCall>& calls) {
                return std::any_of(calls.begin(), calls.end(), [&](const HostCall& call) {
                    return call.sequence > zapped && call.pid == 0x0AF &&
                           call.entry == HostEntry::StartSectionFilter;
                });
            },
            10000))
            << "the last zap was lost";
        Deliver(instance, kSection);
        ASSERT_TRUE(rig.card.waitFor(
            [&](const std::vector<RecordedCommand>& commands) {
                return std::any_of(commands.begin(), commands.end(), [&](const RecordedCommand& c) {
                    return c.sequence > zapped && c.code == QORLIX_IOCTL_CI_SEND_PMT &&
                           c.input == kCaPmt;
                });
            },
            10000))
            << "the last zap's CA PMT never reached the module";
        // Destroyed while the worker may be anywhere.
        instance->OpenMmi(0);
        rig.Destroy();
        const uint64_t destroyed = testkit::tkNextSequence();
        for (int i = 0; i < 2000 && rig.card.refCount() != 0; ++i) testkit::tkSleep(5);
        EXPECT_EQ(rig.card.refCount(), 0);
        for (const RecordedCommand& c : rig.card.commands()) {
            EXPECT_LT(c.sequence, destroyed) << c.name() << " after destruction";
        }
        EXPECT_EQ(lockTimeouts.load(), 0) << "StopSectionFilter called under a lock of the plug-in";
        for (const std::string& v : rig.host.violations()) ADD_FAILURE() << "host: " << v;
        for (const std::string& v : rig.card.violations()) ADD_FAILURE() << "card: " << v;
        EXPECT_EQ(rig.host.unmatchedRequests(), "");
        EXPECT_EQ(rig.filter.outstandingReferences(), "");
#ifndef _WIN32
        for (int i = 0; i < 2000 && ZuviLiveKernelObjects() != baseline; ++i) testkit::tkSleep(5);
        EXPECT_EQ(ZuviLiveKernelObjects(), baseline);
#endif
    }
}

}  // namespace

// --- Every call in progress holds the instance ---

// The host destroys the instance from a notification that the plug-in makes
// on the host's own thread inside one of its calls, in both builds: the
// outer call then goes on in memory it still holds and reaches neither the
// card nor the host again.
enum class NestedIn { SetService, ResetService, Disable, OpenMmi };

struct NestedCase {
    const char* name;
    NestedIn call;
    bool recording;
};

class DestroyedInside : public Stall, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(DestroyedInside, TheOuterCallReachesNothingAfterwards) {
    const NestedCase& c = GetParam();
    if (c.recording) {
        rig_ = std::make_unique<PluginRig>(false, testkit::defaultRecordingPluginPath());
    }
    ASSERT_NO_FATAL_FAILURE(StartCi());
    IBdaExtInterface* const outer = instance();
    const HostEntry inside =
        c.call == NestedIn::OpenMmi ? HostEntry::OnCiStatus : HostEntry::StopSectionFilter;
    if (inside == HostEntry::StopSectionFilter) {
        host().queueRequestIds({42});
        const ServiceRecord service = Tuned();
        outer->SetService(&service, 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter));
        // The worker serves the MMI's state read only once it has stored
        // the request's id.
        ASSERT_EQ(outer->OpenMmi(0), 1);
        ASSERT_TRUE(card().waitFor([&](const std::vector<RecordedCommand>& commands) {
            return std::any_of(commands.begin(), commands.end(), [&](const RecordedCommand& cmd) {
                return cmd.code == QORLIX_IOCTL_CI_GET_STATE && cmd.threadId != tester_;
            });
        }));
    }
    std::atomic<bool> armed{true};
    std::atomic<uint64_t> returned{0};
    host().setHook(inside, [&](const HostCall& call) {
        if (call.threadId != tester_ || !armed.exchange(false)) return;
        rig_->Destroy();
        returned.store(testkit::tkNextSequence());
    });
    const ServiceRecord next = Tuned(0x0B0);
    switch (c.call) {
        case NestedIn::SetService:
            outer->SetService(&next, 1);
            break;
        case NestedIn::ResetService:
            outer->ResetService();
            break;
        case NestedIn::Disable:
            outer->EnableCi(0);
            break;
        case NestedIn::OpenMmi:
            outer->OpenMmi(0);
            break;
    }
    ASSERT_NE(returned.load(), 0u) << "the host was not called inside " << c.name;
    Settle();
    for (const RecordedCommand& command : card().commands()) {
        EXPECT_LT(command.sequence, returned.load()) << command.name() << " after destruction";
    }
    for (const HostCall& call : host().calls()) {
        EXPECT_LT(call.sequence, returned.load())
            << testkit::entryName(call.entry) << " after destruction";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DestroyedInside,
    ::testing::Values(NestedCase{"SetService", NestedIn::SetService, false},
                      NestedCase{"ResetService", NestedIn::ResetService, false},
                      NestedCase{"Disable", NestedIn::Disable, false},
                      NestedCase{"OpenMmi", NestedIn::OpenMmi, false},
                      NestedCase{"SetServiceRecording", NestedIn::SetService, true},
                      NestedCase{"DisableRecording", NestedIn::Disable, true},
                      NestedCase{"OpenMmiRecording", NestedIn::OpenMmi, true}),
    [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

// --- The service as one snapshot ---

// Two threads set service a and service b in turn (program 0: nothing is
// posted) while another opens the MMI: every status report carries the
// cookie of a or of b, never a mix of the two.
TEST_F(Stall, EveryReportCarriesTheCookieOfOneService) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    ServiceRecord a = Tuned();
    ServiceRecord b = Tuned();
    a.ProgramNumber = 0;
    b.ProgramNumber = 0;
    std::memset(&a.Cookie, 0xAA, sizeof a.Cookie);
    std::memset(&b.Cookie, 0x55, sizeof b.Cookie);
    instance()->SetService(&a, 1);
    std::atomic<bool> done{false};
    {
        auto zap = [&](const ServiceRecord& first, const ServiceRecord& second) {
            while (!done.load()) {
                instance()->SetService(&first, 1);
                instance()->SetService(&second, 1);
            }
        };
        testkit::TkThread zapping([&] { zap(a, b); });
        testkit::TkThread zappingBack([&] { zap(b, a); });
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(instance()->OpenMmi(0), 1);
        done.store(true);
    }
    size_t reports = 0;
    for (const HostCall& call : host().calls(HostEntry::OnCiStatus)) {
        const CiStatusMsg status = call.status();
        const bool isA = std::memcmp(&status.Cookie, &a.Cookie, sizeof a.Cookie) == 0;
        const bool isB = std::memcmp(&status.Cookie, &b.Cookie, sizeof b.Cookie) == 0;
        ASSERT_TRUE(isA || isB) << "report " << reports << " names neither service";
        ++reports;
    }
    EXPECT_GE(reports, 4000u);
}

// --- The bytes the card holds ---

// While the card still reads the CA PMT it was handed, a host thread changes
// the channel and delivers the new service's section: the bytes under the
// card stay as sent until the command returns.
TEST_F(Stall, TheCaPmtStaysAsSentUntilTheCardReturns) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    const ServiceRecord service = Tuned();
    instance()->SetService(&service, 1);
    ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter));
    std::atomic<uint64_t> address{0};
    std::vector<uint8_t> sent;
    card().setHook([&](const RecordedCommand& c) {
        if (c.code != QORLIX_IOCTL_CI_SEND_PMT || address.load() != 0) return;
        sent = c.input;
        address.store(c.inAddress);
        inside_.open();
        release_.wait(20000);
    });
    Deliver(instance(), kSection);
    ASSERT_TRUE(inside_.wait(kWaitMs));
    ServiceRecord other = Tuned(0x0B0);
    other.PrimaryPid = 0x102;  // another CA PMT from the same section
    instance()->SetService(&other, 1);
    Deliver(instance(), kSection);
    std::vector<uint8_t> now(sent.size());
    std::memcpy(now.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address.load())),
                now.size());
    release_.open();
    EXPECT_EQ(now, sent) << "the CA PMT was rebuilt under the card";
    EXPECT_EQ(sent, kCaPmt);
}

#ifndef _WIN32
// --- A command taken by a stopped worker ---

// The worker is woken and preempted before it takes the command; the host
// disables CI (its wait runs out), enables it again and posts once more.
// The command is served once, by the new worker: the stopped one, let go,
// serves nothing it finds.
enum class Taken { PollState, SendCaPmt };

struct TakenCase {
    const char* name;
    Taken command;
};

class TakenByAStoppedWorker : public Stall, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenByAStoppedWorker, IsServedByItsSuccessorOnly) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    const uint32_t code = GetParam().command == Taken::PollState ? QORLIX_IOCTL_CI_GET_STATE
                                                                 : QORLIX_IOCTL_CI_SEND_PMT;
    const ServiceRecord service = Tuned();
    if (GetParam().command == Taken::SendCaPmt) {
        instance()->SetService(&service, 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter));
        StallAtReset();
        Deliver(instance(), kSection);  // posts SendCaPmt
    } else {
        StallAtReset();
        instance()->SetService(&service, 1);
    }
    ASSERT_TRUE(inside_.wait(kWaitMs));
    EXPECT_EQ(instance()->EnableCi(0), 1);
    EXPECT_EQ(instance()->EnableCi(1), 1);
    // Enabling discarded what was posted before: the host posts once more.
    if (GetParam().command == Taken::PollState) {
        ASSERT_EQ(instance()->OpenMmi(0), 1);
    } else {
        Deliver(instance(), kSection);
    }
    const uint64_t posted = testkit::tkNextSequence();
    release_.open();
    auto served = [&](const std::vector<RecordedCommand>& commands) {
        return std::count_if(commands.begin(), commands.end(), [&](const RecordedCommand& c) {
            return c.code == code && c.sequence > posted;
        });
    };
    ASSERT_TRUE(card().waitFor([&](const auto& commands) { return served(commands) >= 1; }));
    rig_->Destroy();
    Settle();
    const std::vector<std::string> late = AfterStall();
    EXPECT_TRUE(late.empty()) << "the stopped worker went on with " << late.front();
    if (GetParam().command == Taken::SendCaPmt) {
        EXPECT_EQ(card().count(QORLIX_IOCTL_CI_SEND_PMT), 1u) << "the module got it twice";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, TakenByAStoppedWorker,
                         ::testing::Values(TakenCase{"PollState", Taken::PollState},
                                           TakenCase{"SendCaPmt", Taken::SendCaPmt}),
                         [](const ::testing::TestParamInfo<TakenCase>& info) {
                             return info.param.name;
                         });

// The host changes channel and opens the MMI before the worker has taken
// the change: the change is still served, and the session's polls begin.
TEST_P(TakenByAStoppedWorker, AChannelChangeIsNeverDisplacedByOpeningTheMmi) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    const ServiceRecord service = Tuned();
    if (GetParam().command == Taken::SendCaPmt) {
        instance()->SetService(&service, 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter));
        StallAtReset();
        Deliver(instance(), kSection);
    } else {
        StallAtReset();
        instance()->SetService(&service, 1);
    }
    ASSERT_TRUE(inside_.wait(kWaitMs));
    card().setMmiObject(MenuObject());
    ASSERT_EQ(instance()->OpenMmi(0), 1);
    release_.open();
    if (GetParam().command == Taken::SendCaPmt) {
        ASSERT_TRUE(card().waitForCommand(QORLIX_IOCTL_CI_SEND_PMT)) << "the CA PMT was lost";
        EXPECT_EQ(card().lastCaPmt(), kCaPmt);
    } else {
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter)) << "the zap was lost";
        EXPECT_EQ(host().last(HostEntry::StartSectionFilter)->pid, 0x0A0u);
    }
    EXPECT_TRUE(host().waitForCall(HostEntry::OnMmiMenu)) << "no poll followed";
}

// --- Destruction waits for every thread that holds the instance ---

// A worker has ended, stored its record free and let go of the instance,
// and is preempted on its way out of the thread. Destruction (after an
// enabling that needed a record, or at once) still waits for it to exit.
struct ExitCase {
    const char* name;
    bool enableAgain;
};

class HeldOnItsWayOut : public Stall, public ::testing::WithParamInterface<ExitCase> {
protected:
    void TearDown() override {
        ZuviSetThreadExitHook(nullptr, nullptr);
        ZuviSetWaitHook(nullptr, nullptr);
        Stall::TearDown();
    }
    static void HoldAtExit(void* context, DWORD thread) {
        auto* self = static_cast<HeldOnItsWayOut*>(context);
        DWORD none = 0;
        if (!self->exiting_.compare_exchange_strong(none, thread)) return;
        self->inside_.open();
        self->release_.wait(20000);
    }
    // Destruction's wait for the held thread lets it go.
    static DWORD ReleaseWhenAwaited(void* context, HANDLE handle, DWORD milliseconds) {
        auto* self = static_cast<HeldOnItsWayOut*>(context);
        if (GetThreadId(handle) == self->exiting_.load() && GetCurrentThreadId() == self->tester_) {
            self->awaited_.store(true);
            self->release_.open();
        }
        return ZuviRealWait(handle, milliseconds);
    }
    std::atomic<DWORD> exiting_{0};
    std::atomic<bool> awaited_{false};
};

TEST_P(HeldOnItsWayOut, DestructionWaitsForItToExit) {
    ASSERT_NO_FATAL_FAILURE(StartCi());
    const long before = ZuviRunningThreads() - 1;
    ZuviSetThreadExitHook(&HoldAtExit, this);
    EXPECT_EQ(instance()->EnableCi(0), 1);
    ASSERT_TRUE(inside_.wait(kWaitMs));
    if (GetParam().enableAgain) {
        EXPECT_EQ(instance()->EnableCi(1), 1);
        const ServiceRecord service = Tuned();
        instance()->SetService(&service, 1);
        ASSERT_TRUE(host().waitForCall(HostEntry::StartSectionFilter)) << "the new worker serves";
    }
    ZuviSetWaitHook(&ReleaseWhenAwaited, this);
    rig_->Destroy();
    const long running = ZuviRunningThreads();
    release_.open();
    EXPECT_TRUE(awaited_.load()) << "destruction never waited for the exiting worker";
    EXPECT_EQ(running, before) << "a thread of the plug-in still ran when destruction returned";
    EXPECT_EQ(card().refCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, HeldOnItsWayOut,
                         ::testing::Values(ExitCase{"Destroyed", false},
                                           ExitCase{"RecordNeededThenDestroyed", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return info.param.name;
                         });

// --- One budget, and no wait for what waits for us ---

// Every wait of the destroying thread for a worker's thread, as requested.
class WaitLog {
public:
    explicit WaitLog(bool fakeTime) : fakeTime_(fakeTime) {
        if (fakeTime_) ZuviSetTickSource(&Tick, this);
        ZuviSetWaitHook(&Wait, this);
    }
    ~WaitLog() {
        ZuviSetWaitHook(nullptr, nullptr);
        if (fakeTime_) ZuviSetTickSource(nullptr, nullptr);
    }
    WaitLog(const WaitLog&) = delete;
    WaitLog& operator=(const WaitLog&) = delete;

    void watch(DWORD waiter) { waiter_.store(waiter); }
    // The milliseconds of each wait made by the watched thread on a thread.
    std::vector<DWORD> waits() {
        testkit::TkLockGuard held(mutex_);
        return waits_;
    }

private:
    static DWORD Tick(void* context) { return static_cast<WaitLog*>(context)->tick_.load(); }
    // With fake time a wait for a thread runs out at once, the clock moved
    // on by its length.
    static DWORD Wait(void* context, HANDLE handle, DWORD milliseconds) {
        auto* self = static_cast<WaitLog*>(context);
        if (GetCurrentThreadId() != self->waiter_.load() || GetThreadId(handle) == 0 ||
            milliseconds == 0) {
            return ZuviRealWait(handle, milliseconds);
        }
        {
            testkit::TkLockGuard held(self->mutex_);
            self->waits_.push_back(milliseconds);
        }
        if (!self->fakeTime_) return ZuviRealWait(handle, milliseconds);
        const DWORD result = ZuviRealWait(handle, 0);
        if (result == WAIT_TIMEOUT) self->tick_.fetch_add(milliseconds);
        return result;
    }

    const bool fakeTime_;
    std::atomic<DWORD> tick_{1000};
    std::atomic<DWORD> waiter_{0};
    testkit::TkMutex mutex_;
    std::vector<DWORD> waits_;
};

// A worker stalled inside a host call: destruction waits for it within one
// budget of kDestroyWaitMs in all, its disabling's wait included.
TEST_F(Stall, DestructionHasOneBudget) {
    WaitLog log(true);
    ASSERT_NO_FATAL_FAILURE(StallAStart());
    log.watch(tester_);
    rig_->Destroy();
    const std::vector<DWORD> waits = log.waits();
    release_.open();
    DWORD total = 0;
    for (DWORD ms : waits) total += ms;
    EXPECT_GE(waits.size(), 1u);
    EXPECT_EQ(total, 1000u) << "the waits of one destruction add up to more than its budget";
}

// Inside the worker's own menu notification the host disables CI, enables
// it again (the new worker waits for this very thread) and destroys the
// instance: destruction waits for neither.
TEST_F(Stall, DestroyedFromTheWorkersNotificationWithASuccessorWaiting) {
    WaitLog log(false);
    card().setMmiObject(MenuObject());
    ASSERT_NO_FATAL_FAILURE(StartCi());
    std::atomic<bool> armed{true};
    host().setHook(HostEntry::OnMmiMenu, [&](const HostCall& call) {
        if (call.threadId == tester_ || !armed.exchange(false)) return;
        log.watch(call.threadId);
        IBdaExtInterface* self = instance();
        self->EnableCi(0);
        self->EnableCi(1);
        rig_->Destroy();
        inside_.open();
    });
    ASSERT_EQ(instance()->OpenMmi(0), 1);
    ASSERT_TRUE(inside_.wait(kWaitMs)) << "no menu reached the host";
    Settle();
    const std::vector<DWORD> waits = log.waits();
    EXPECT_TRUE(waits.empty()) << "the worker's destruction waited " << waits.size()
                               << " time(s), first " << waits.front() << " ms";
}
#endif
