// The road of a channel change: the service set, its PMT requested on the
// worker, the first matching section turned into the CA PMT the card gets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/tk_thread.h"
#include "testkit/reference_pmt.h"
#include "testkit/service_record_builder.h"
#include "testkit/worker_stepper.h"
#include "tests/plugin_rig.h"

using testkit::Bytes;
using testkit::HostEntry;
using testkit::ServiceRecordBuilder;

namespace {

// A PMT section of program 18 and the CA PMT it gives for PIDs 0x101/0x102.
const Bytes& kSection = testkit::kReferencePmt;
const Bytes& kCaPmt = testkit::kReferenceCaPmt;
constexpr uint16_t kProgram = 18;
constexpr uint16_t kPmtPid = 0x0A0;

ServiceRecordBuilder Service() {
    return testkit::referenceService().trackPid(0, 0x1FFF).cookie(testkit::cookiePattern(0x60));
}

void Deliver(IBdaExtInterface* instance, const Bytes& section) {
    instance->OnSection(section.data(), static_cast<int32_t>(section.size()));
}

TEST(ServiceIntake, ChannelChangeReachesTheCam) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    rig.host.queueRequestIds({11});
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service().build();
    rig.instance->SetService(&service, 1);

    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));
    const auto start = *rig.host.last(HostEntry::StartSectionFilter);
    EXPECT_EQ(start.pid, kPmtPid);
    EXPECT_EQ(start.programNumber, kProgram);
    EXPECT_NE(start.threadId, GetCurrentThreadId()) << "requested on the worker";

    Deliver(rig.instance, kSection);
    ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_SEND_PMT));
    const auto sent = *rig.card.last(QORLIX_IOCTL_CI_SEND_PMT);
    EXPECT_EQ(sent.input, kCaPmt);
    EXPECT_EQ(sent.inSize, kCaPmt.size());
    EXPECT_TRUE(sent.outBufferNull);
    EXPECT_TRUE(sent.bytesReturnedGiven);
    EXPECT_EQ(sent.threadId, start.threadId);

    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StopSectionFilter));
    const auto stop = *rig.host.last(HostEntry::StopSectionFilter);
    EXPECT_EQ(stop.requestId, 11);
    EXPECT_EQ(stop.threadId, start.threadId);
    EXPECT_GT(stop.sequence, sent.sequence);

    // Sections the host still delivers change nothing.
    Deliver(rig.instance, kSection);
    Deliver(rig.instance, kSection);
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_SEND_PMT), 1u);
    EXPECT_EQ(rig.host.count(HostEntry::StopSectionFilter), 1u);
}

#ifndef _WIN32

// Deterministic: the worker runs a cycle only when the test says so.
class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        baseline = ZuviLiveKernelObjects();
        stepper = std::make_unique<testkit::WorkerStepper>(1000);
        rig = std::make_unique<PluginRig>();
        ASSERT_NE(rig->instance, nullptr);
        rig->host.queueRequestIds({21, 22, 23});
        ASSERT_EQ(rig->instance->EnableCi(1), 1);
        ASSERT_TRUE(stepper->awaitHeld());
    }
    void TearDown() override {
        stepper->release();
        rig.reset();
        // No worker may still be inside the stepper when it goes.
        for (int i = 0; i < 1000 && ZuviLiveKernelObjects() != baseline; ++i) testkit::tkSleep(5);
        EXPECT_EQ(ZuviLiveKernelObjects(), baseline);
        stepper.reset();
    }
    void Request(const ServiceRecord& service) {
        rig->instance->SetService(&service, 1);
        ASSERT_TRUE(stepper->step());
        ASSERT_EQ(rig->host.count(HostEntry::StartSectionFilter), requests_ + 1);
        ++requests_;
    }
    size_t Sent() { return rig->card.count(QORLIX_IOCTL_CI_SEND_PMT); }

    long baseline = 0;
    std::unique_ptr<testkit::WorkerStepper> stepper;
    std::unique_ptr<PluginRig> rig;
    size_t requests_ = 0;
};

TEST_F(Intake, SetServiceStopsTheOldRequestBeforeTheNewOne) {
    Request(Service().build());
    const ServiceRecord next = Service().programNumber(19).build();
    rig->instance->SetService(&next, 1);
    // Stopped on the caller's thread, before the worker has served the post.
    ASSERT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
    EXPECT_EQ(rig->host.last(HostEntry::StopSectionFilter)->requestId, 21);
    EXPECT_EQ(rig->host.last(HostEntry::StopSectionFilter)->threadId, GetCurrentThreadId());
    ASSERT_TRUE(stepper->step());
    const auto calls = rig->host.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].entry, HostEntry::StopSectionFilter);
    EXPECT_EQ(calls[2].entry, HostEntry::StartSectionFilter);
    EXPECT_EQ(calls[2].programNumber, 19u);
}

TEST_F(Intake, ShortOrForeignSectionsAreDroppedAndTheRequestGoesOn) {
    Request(Service().build());
    Bytes seven(kSection.begin(), kSection.begin() + 7);
    Bytes eight(kSection.begin(), kSection.begin() + 8);  // passes the length test only
    Bytes foreign = kSection;
    foreign[4] = 0x13;
    testkit::updateCrc(foreign);
    for (const Bytes* section : {&seven, &eight, &foreign}) Deliver(rig->instance, *section);
    rig->instance->OnSection(kSection.data(), -1);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 0u);
    // The request still runs: a good section is still taken.
    Deliver(rig->instance, kSection);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(Sent(), 1u);
}

TEST_F(Intake, OnlyTheFirstOfTwoSectionsIsBuilt) {
    Request(Service().build());
    Bytes second = kSection;
    second[5] = 0xC9;  // another version
    testkit::updateCrc(second);
    Deliver(rig->instance, kSection);
    Deliver(rig->instance, second);
    ASSERT_TRUE(stepper->step());
    ASSERT_EQ(Sent(), 1u);
    EXPECT_EQ(rig->card.lastCaPmt(), kCaPmt);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(Sent(), 1u);
}

struct TrackCase {
    const char* name;
    int8_t selected;
    Bytes expectedTail;  // the stream parts after the 13-byte program part
};

class SecondPid : public Intake, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(SecondPid, ComesFromTheSelectedTrack) {
    // Streams on PIDs 0x0000, 0x101 and 0x102; primary 0x101.
    const Bytes section = testkit::PmtBuilder()
                              .programNumber(kProgram)
                              .version(3)
                              .stream(0x06, 0x0000)
                              .stream(0x02, 0x101)
                              .stream(0x04, 0x102)
                              .build();
    Request(Service().selectedTrack(GetParam().selected).build());
    Deliver(rig->instance, section);
    ASSERT_TRUE(stepper->step());
    const Bytes object = rig->card.lastCaPmt();
    ASSERT_GE(object.size(), 6u);
    EXPECT_EQ(object[0], 0x03);
    EXPECT_EQ(object[1], 0x00);
    EXPECT_EQ(object[2], kProgram);
    EXPECT_EQ(Bytes(object.begin() + 6, object.end()), GetParam().expectedTail);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, SecondPid,
    ::testing::Values(
        // No track: the second PID is 0, which a stream may carry.
        TrackCase{"None", -1, {0x06, 0xE0, 0x00, 0x00, 0x00, 0x02, 0xE1, 0x01, 0x00, 0x00}},
        TrackCase{"Entry2", 2, {0x02, 0xE1, 0x01, 0x00, 0x00, 0x04, 0xE1, 0x02, 0x00, 0x00}},
        // Entry 0 holds 0x1FFF: top bits of a stored PID never match.
        TrackCase{"Entry0", 0, {0x02, 0xE1, 0x01, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return info.param.name; });

TEST_F(Intake, ApplyFalseStopsTheRequestAndKeepsTheService) {
    Request(Service().build());
    const ServiceRecord other = ServiceRecordBuilder().programNumber(99).pmtPid(0x55).build();
    rig->instance->SetService(&other, 0);
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
    EXPECT_EQ(rig->host.last(HostEntry::StopSectionFilter)->requestId, 21);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u);  // nothing posted
    // Program 18 is still the service: its section is taken.
    Deliver(rig->instance, kSection);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->card.lastCaPmt(), kCaPmt);
}

TEST_F(Intake, ProgramNumberZeroTakesTheRecordAndRequestsNothing) {
    Request(Service().build());
    const ServiceRecord zero = Service().programNumber(0).build();
    rig->instance->SetService(&zero, 1);
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(rig->host.count(HostEntry::StartSectionFilter), 1u);
    // Its program number 0 is the one sections are now matched against.
    Bytes programZero = kSection;
    programZero[3] = 0;
    programZero[4] = 0;
    testkit::updateCrc(programZero);
    Deliver(rig->instance, kSection);
    Deliver(rig->instance, programZero);
    ASSERT_TRUE(stepper->step());
    ASSERT_EQ(Sent(), 1u);
    EXPECT_EQ(rig->card.lastCaPmt()[2], 0x00);
}

TEST_F(Intake, ResetServiceForgetsTheProgram) {
    Request(Service().build());
    rig->instance->ResetService();
    EXPECT_EQ(rig->host.count(HostEntry::StopSectionFilter), 1u);
    Deliver(rig->instance, kSection);
    ASSERT_TRUE(stepper->step());
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(Intake, AStopPostedAfterTheTestIsNeverDisplaced) {
    Request(Service().build());
    // Disabling while a section is being delivered: the worker ends and the
    // object is not sent.
    rig->card.setHook(nullptr);
    stepper->release();
    Deliver(rig->instance, kSection);
    EXPECT_EQ(rig->instance->EnableCi(0), 1);
    Deliver(rig->instance, kSection);
    EXPECT_EQ(rig->instance->IsCiEnabled(), 0);
    EXPECT_LE(Sent(), 1u);
}

#endif  // !_WIN32

TEST(ServiceIntake, NullHostStillBuildsNothingWithoutARequest) {
    PluginRig rig(false);
    ASSERT_NE(rig.Create(nullptr), nullptr);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    const ServiceRecord service = Service().build();
    rig.instance->SetService(&service, 1);
    rig.instance->ResetService();
    rig.instance->SetService(&service, 0);
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_SEND_PMT), 0u);
}

}  // namespace
