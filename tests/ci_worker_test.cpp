// Enabling and disabling CI, the worker's mailbox and its give-up of a
// section request, late workers, and a bounded stress run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/tk_thread.h"
#include "testkit/service_record_builder.h"
#include "testkit/worker_stepper.h"
#include "tests/plugin_rig.h"

using testkit::HostCall;
using testkit::HostEntry;
using testkit::PmtBuilder;
using testkit::ServiceRecordBuilder;

namespace {

constexpr uint16_t kProgram = 0x0101;
constexpr uint16_t kPmtPid = 0x0100;

ServiceRecord Service(uint16_t program = kProgram, uint16_t pmtPid = kPmtPid) {
    return ServiceRecordBuilder()
        .programNumber(program)
        .pmtPid(pmtPid)
        .primaryPid(0x0110)
        .cookie(testkit::cookiePattern(0x40))
        .build();
}

#ifndef _WIN32
long LiveObjects() { return ZuviLiveKernelObjects(); }

#endif

TEST(CiWorker, RefusedWithoutCiSlot) {
    PluginRig rig(false);
    rig.card.setCiPresent(false);
    ASSERT_NE(rig.Create(), nullptr);
#ifndef _WIN32
    const long before = LiveObjects();
#endif
    EXPECT_EQ(rig.instance->EnableCi(1), 0);
    EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
#ifndef _WIN32
    EXPECT_EQ(LiveObjects(), before);  // no thread was started
#endif
    EXPECT_EQ(rig.instance->EnableCi(0), 1);  // already disabled
}

TEST(CiWorker, EnableAndDisableAreIdempotent) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
#ifndef _WIN32
    const long before = LiveObjects();
#endif
    EXPECT_EQ(rig.instance->EnableCi(1), 1);
    EXPECT_EQ(rig.instance->IsCiEnabled(), 1);
    EXPECT_EQ(rig.instance->EnableCi(0x80), 1);  // any non-zero byte is true
#ifndef _WIN32
    EXPECT_EQ(LiveObjects(), before + 1);  // one worker, not two
#endif
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
#ifndef _WIN32
    EXPECT_TRUE(testkit::kernelObjectsBackTo(before));
#endif
    EXPECT_TRUE(rig.host.calls().empty());
}

// Natively the worker's cycle is the test's: the request is pending (its id
// stored) when CI is disabled, and the disabling thread stops it. On Windows
// the worker runs on its own time and may still be inside StartSectionFilter
// then; the id it is handed is stopped all the same, once, by the worker, by
// the disabling or by a later withdrawal.
TEST(CiWorker, DisablingStopsThePendingRequestOnTheCallersThread) {
#ifndef _WIN32
    testkit::WorkerStepper stepper(1000);
#endif
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    rig.host.queueRequestIds({42});
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service();
    rig.instance->SetService(&service, 1);
#ifndef _WIN32
    ASSERT_TRUE(stepper.step());
    stepper.release();  // the disabling waits for the worker's end
#endif
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));
    const DWORD worker = rig.host.last(HostEntry::StartSectionFilter)->threadId;
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
#ifndef _WIN32
    const auto stops = rig.host.calls(HostEntry::StopSectionFilter);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].requestId, 42);
    EXPECT_EQ(stops[0].threadId, GetCurrentThreadId());
#endif
    // Nothing is left to stop twice: a second disabling and a reset call
    // nobody more.
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    rig.instance->ResetService();
    rig.Destroy();
    const auto all = rig.host.calls(HostEntry::StopSectionFilter);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].requestId, 42);
    EXPECT_TRUE(all[0].threadId == GetCurrentThreadId() || all[0].threadId == worker)
        << "stopped on thread " << all[0].threadId;
}

TEST(CiWorker, DestroyingWithCiEnabledStopsTheWorkerFirst) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
#ifndef _WIN32
    const long before = LiveObjects();
#endif
    rig.host.queueRequestIds({5});
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service();
    rig.instance->SetService(&service, 1);
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));
    rig.Destroy();
    EXPECT_EQ(rig.host.count(HostEntry::StopSectionFilter), 1u);
    EXPECT_EQ(rig.card.refCount(), 0);
    EXPECT_TRUE(rig.host.violations().empty());
#ifndef _WIN32
    // The worker and the instance's wake event are gone.
    EXPECT_EQ(LiveObjects(), before - 1);
#endif
}

TEST(CiWorker, NullHostServesRequestsWithoutCalls) {
    PluginRig rig(false);
    ASSERT_NE(rig.Create(nullptr), nullptr);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service();
    rig.instance->SetService(&service, 1);
    rig.instance->ResetService();
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_TRUE(rig.host.calls().empty());
}

#ifndef _WIN32

// The worker's time, owned by the test.
class SteppedWorker : public ::testing::Test {
protected:
    void Start(DWORD tick) {
        baseline = LiveObjects();
        stepper = std::make_unique<testkit::WorkerStepper>(tick);
        rig = std::make_unique<PluginRig>();
        ASSERT_NE(rig->instance, nullptr);
        ASSERT_EQ(rig->instance->EnableCi(1), 1);
        ASSERT_TRUE(stepper->awaitHeld());
    }
    void TearDown() override {
        if (stepper) stepper->release();
        rig.reset();
        // No worker may still be inside the stepper when it goes.
        EXPECT_TRUE(testkit::kernelObjectsBackTo(baseline));
        stepper.reset();
    }
    size_t WorkerStateReads() {
        size_t n = 0;
        for (const auto& c : rig->card.commands(QORLIX_IOCTL_CI_GET_STATE)) {
            if (c.threadId != GetCurrentThreadId()) ++n;
        }
        return n;
    }

    long baseline = 0;
    std::unique_ptr<testkit::WorkerStepper> stepper;
    std::unique_ptr<PluginRig> rig;
};

TEST_F(SteppedWorker, RequestPostedWhileDisabledIsLost) {
    baseline = LiveObjects();
    stepper = std::make_unique<testkit::WorkerStepper>(1000);
    rig = std::make_unique<PluginRig>();
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_EQ(rig->instance->EnableCi(1), 1);
    ASSERT_TRUE(stepper->step());
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 0u);
    // Only a post after enabling leads to a request.
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u);
}

struct GiveUpCase {
    const char* name;
    DWORD start;
};

class GiveUp : public SteppedWorker, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GiveUp, StopsTheRequestInTheFirstCyclePastSixtySeconds) {
    const DWORD start = GetParam().start;
    Start(start);
    rig->host.queueRequestIds({9});
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());  // serves RequestPmt: the count starts here
    ASSERT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u);

    stepper->setTick(start + 60000);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 0u) << "60,000 ms is not enough";
    stepper->setTick(start + 60001);
    ASSERT_TRUE(stepper->step());
    const auto stops = rig->host.calls(HostEntry::StopSectionFilter);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].requestId, 9);
    EXPECT_NE(stops[0].threadId, GetCurrentThreadId());
    stepper->setTick(start + 200000);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);  // given up once
}

INSTANTIATE_TEST_SUITE_P(Ticks, GiveUp,
                         ::testing::Values(GiveUpCase{"Plain", 1000},
                                           GiveUpCase{"AcrossTheWrap", 0xFFFFFFFFu - 30000}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& info) {
                             return info.param.name;
                         });

TEST_F(SteppedWorker, AnyWakeRestartsTheCount) {
    Start(0xFFFF0000u);
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    // A wake with another command (the MMI's state read) 30 s later.
    stepper->setTick(0xFFFF0000u + 30000);
    ASSERT_EQ(rig->instance->OpenMmi(0), 1);
    ASSERT_TRUE(stepper->step());
    stepper->setTick(0xFFFF0000u + 30000 + 60000);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 0u);
    stepper->setTick(0xFFFF0000u + 30000 + 60001);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
}

TEST_F(SteppedWorker, WakeOfAGiveUpCycleIsServedInTheNext) {
    Start(5000);
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    stepper->setTick(5000 + 60001);
    ASSERT_EQ(rig->instance->OpenMmi(0), 1);  // posts PollState: the event is set
    const size_t readsBefore = WorkerStateReads();
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
    EXPECT_EQ(WorkerStateReads(), readsBefore) << "the wake is not served in the give-up cycle";
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(WorkerStateReads(), readsBefore + 1);
}

TEST_F(SteppedWorker, NegativeRequestIdIsNeverStopped) {
    Start(100);
    rig->host.queueRequestIds({-3});
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    stepper->setTick(100 + 70000);
    ASSERT_TRUE(stepper->step());
    rig->instance->ResetService();
    rig->instance->SetService(&service, 0);
    stepper->release();
    EXPECT_EQ(rig->instance->EnableCi(0), 1);
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 0u);
}

// A post whose SetEvent lands after the worker's reset, which the worker
// has already read and served, wakes it once more with the same word: that
// wake serves nothing. Served again, the request would be stopped and
// started anew for the same PID. A new post, of the same command, is served.
TEST_F(SteppedWorker, APostIsServedOnce) {
    HANDLE wake = nullptr;
    ZuviSetResetHook([](void* context, HANDLE handle) { *static_cast<HANDLE*>(context) = handle; },
                     &wake);
    Start(100);
    const ServiceRecord service = Service();
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    ZuviSetResetHook(nullptr, nullptr);
    ASSERT_NE(wake, nullptr) << "the worker never reset its event";
    ASSERT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u);
    // The late SetEvent of the post just served.
    ASSERT_TRUE(SetEvent(wake));
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u) << "the post was served twice";
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 0u) << "the post was served twice";
    rig->instance->SetService(&service, 1);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 2u) << "one request for the new post";
}

TEST_F(SteppedWorker, StopBeforeTheFirstWaitEndsTheWorker) {
    Start(0);
    // The worker is held in its first wait: disabling must still end it.
    stepper->release();
    EXPECT_EQ(rig->instance->EnableCi(0), 1);
    EXPECT_EQ(rig->instance->EnableCi(1), 1);
    EXPECT_EQ(rig->instance->IsCiEnabled(), 1);
}

// The worker resets the event before it reads the mailbox. A post that
// lands just before the reset is then read; were the mailbox read first, the
// reset would swallow that post's wake and the zap would wait for the next.
TEST(CiWorker, APostJustBeforeTheResetIsServed) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    struct Zap {
        IBdaExtInterface* instance;
        DWORD tester;
        ServiceRecord service;
        std::atomic<bool> armed{true};
    } zap{rig.instance, GetCurrentThreadId(), Service()};
    ZuviSetResetHook(
        [](void* context, HANDLE) {
            auto* z = static_cast<Zap*>(context);
            if (GetCurrentThreadId() == z->tester || !z->armed.exchange(false)) return;
            z->instance->SetService(&z->service, 1);
        },
        &zap);
    // The wake whose reset the zap precedes.
    ASSERT_EQ(rig.instance->OpenMmi(0), 1);
    const bool served = rig.host.waitForCall(HostEntry::StartSectionFilter);
    ZuviSetResetHook(nullptr, nullptr);
    EXPECT_FALSE(zap.armed.load()) << "the worker never reset the event";
    EXPECT_TRUE(served) << "the post made just before the reset was lost";
}

#endif  // !_WIN32

// A host may unload the library as soon as the instance is destroyed, while
// a late worker is still inside one of its calls: the worker's hold on the
// library keeps the code it returns into mapped until it has ended.
TEST(CiWorker, HostMayUnloadTheLibraryRightAfterDestroying) {
#ifndef _WIN32
    const long baseline = LiveObjects();
#endif
    testkit::TkGate release;
    testkit::SimCard card;
    testkit::SimFilter filter;
    filter.addPin(testkit::inputPin(&card));
    testkit::RecordingHost host;
#ifdef _WIN32
    // Opened while it runs, so that its end can be awaited once the library is gone.
    std::atomic<HANDLE> worker{nullptr};
    testkit::TkGate opened;
#endif
    host.setHook(HostEntry::StartSectionFilter, [&](const HostCall&) {
#ifdef _WIN32
        worker.store(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        opened.open();
#endif
        release.wait(10000);
    });
    {
        testkit::PluginLibrary library;
        ASSERT_TRUE(library.loaded()) << library.error();
        IBdaExtInterface* instance = library.create(&host, 0, &filter);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->EnableCi(1), 1);
        const ServiceRecord service = Service();
        instance->SetService(&service, 1);
        ASSERT_TRUE(host.waitForCall(HostEntry::StartSectionFilter));
        library.destroy(instance);
        host.markDestroyed();
    }  // unloaded here, the worker still blocked in the host
    release.open();
#ifndef _WIN32
    EXPECT_TRUE(testkit::kernelObjectsBackTo(baseline));
#else
    // A worker that ran on in the unloaded image would fault the process here.
    ASSERT_TRUE(opened.wait(10000));
    const HANDLE thread = worker.load();
    ASSERT_NE(thread, nullptr) << "OpenThread failed";
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the worker never ended";
    CloseHandle(thread);
#endif
    EXPECT_EQ(card.refCount(), 0);
    EXPECT_TRUE(host.violations().empty());
    EXPECT_EQ(filter.outstandingReferences(), "");
}

TEST(CiWorker, ReenablingAfterALateWorkerEnded) {
    testkit::TkGate release;
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    rig.host.setHook(HostEntry::StartSectionFilter, [&](const HostCall&) { release.wait(10000); });
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service();
    rig.instance->SetService(&service, 1);
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    release.open();
    // Once the old worker has ended, enabling starts a new one.
    bool enabled = false;
    for (int i = 0; i < 100 && !enabled; ++i) {
        rig.instance->EnableCi(1);
        enabled = rig.instance->IsCiEnabled() != 0;
    }
    ASSERT_TRUE(enabled);
    rig.instance->SetService(&service, 1);
    EXPECT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter, 2));
}

// Several instances, several host threads, for a bounded time: no hang, no
// notification after destruction, nothing the sanitizers object to.
TEST(CiWorker, StressSeveralInstancesAndThreads) {
    constexpr int kInstances = 3;
    constexpr int kRounds = 30;
    const testkit::Bytes section =
        PmtBuilder()
            .programNumber(kProgram)
            .programDescriptor(testkit::caDescriptor(0x0B00, 0x0200))
            .stream(0x02, 0x0110, {testkit::caDescriptor(0x0B00, 0x0201)})
            .build();
    std::vector<std::unique_ptr<testkit::TkThread>> threads;
    std::atomic<int> violations{0};
    for (int n = 0; n < kInstances; ++n) {
        threads.push_back(std::make_unique<testkit::TkThread>([&, n] {
            for (int round = 0; round < kRounds; ++round) {
                PluginRig rig;
                if (rig.instance == nullptr) {
                    ++violations;
                    ADD_FAILURE() << "no instance";
                    return;
                }
                IBdaExtInterface* instance = rig.instance;
                const ServiceRecord service = Service(kProgram, uint16_t(kPmtPid + n));
                rig.host.setHook(HostEntry::StartSectionFilter, [&](const HostCall&) {
                    instance->OnSection(section.data(), int32_t(section.size()));
                });
                std::atomic<bool> stop{false};
                testkit::TkThread second([&] {
                    for (int i = 0; !stop.load() && i < 200; ++i) {
                        instance->SetService(&service, 1);
                        instance->OnSection(section.data(), int32_t(section.size()));
                        if (i % 7 == 0) instance->ResetService();
                    }
                });
                for (int i = 0; i < 4; ++i) {
                    instance->EnableCi(1);
                    instance->SetService(&service, 1);
                    instance->OnSection(section.data(), int32_t(section.size()));
                    if (round % 3 == 0) instance->OpenMmi(0);
                    instance->EnableCi(i % 2 == 0 ? 1 : 0);
                }
                stop.store(true);
                second.join();
                rig.Destroy();
                for (const auto& v : rig.host.violations()) {
                    ++violations;
                    ADD_FAILURE() << "host: " << v;
                }
                for (const auto& v : rig.card.violations()) {
                    ++violations;
                    ADD_FAILURE() << "card: " << v;
                }
            }
        }));
    }
    for (auto& t : threads) t->join();
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace
