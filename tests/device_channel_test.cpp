// Every device command as the card receives it, and the debugger lines of
// the Common Interface wrappers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/command_table.h"
#include "testkit/service_record_builder.h"
#include "tests/plugin_rig.h"

using testkit::HostEntry;

namespace {

// The tests call a plug-in instance through its interface and then examine what a simulated card
// recorded: each command's code, buffer sizes, null pointers and returned-count pointer. PluginRig
// holds the instance, the host and the card together. Results set on the card make a chosen
// command fail, and DebugCapture collects the debugger lines written meanwhile. Some commands
// arrive after the call that causes them has returned, so the tests wait for the card or the host
// before the next step. This PMT section, for program 7, is what both section-feeding paths
// deliver.
const testkit::Bytes kSection = testkit::PmtBuilder()
                                    .programNumber(7)
                                    .stream(0x02, 0x101, {testkit::caDescriptor(0x0100, 0x0300)})
                                    .build();

// Drives the plug-in through every operation that reaches the device.
void ExerciseEveryCommand(PluginRig& rig) {
    IBdaExtInterface* instance = rig.instance;
    // An ASSERT that fails in this helper leaves the helper alone. The calling test goes on to its
    // table and then also reports the commands that were never sent.
    ASSERT_EQ(instance->SetLnbPower(1), 1);
    const SatCommand lnb = testkit::SatCommandBuilder().kind(1).build();
    ASSERT_EQ(instance->SendSatCommand(&lnb), 1);
    // This is the one call here that carries DiSEqC bytes, so the DISEQC_TRANSMIT row of the table
    // depends on it.
    const SatCommand diseqc =
        testkit::SatCommandBuilder().kind(0).message({0xE0, 0x10, 0x38, 0xF0}).repeat(1, 0).build();
    ASSERT_EQ(instance->SendSatCommand(&diseqc), 1);
    ASSERT_EQ(instance->EnableCi(1), 1);
    ASSERT_EQ(instance->OpenMmi(0), 1);
    // The card is asked for the menu object after OpenMmi has returned. Closing without this wait
    // could come first, and the table would then find no CI_GET_MMI to check.
    ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_GET_MMI));
    ASSERT_EQ(instance->AnswerMmi(0, 1, nullptr), 1);
    ASSERT_EQ(instance->CloseMmi(0), 1);
    // Program number 7 and PID 0x101 agree with kSection, so the section delivered below belongs
    // to the service being set.
    const ServiceRecord service =
        testkit::ServiceRecordBuilder().programNumber(7).pmtPid(0x50).primaryPid(0x101).build();
    instance->SetService(&service, 1);
    // The section is handed over only after the plug-in has asked for a filter, which is the order
    // a host keeps: SetService, filter request, OnSection, then the object for the card.
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));
    instance->OnSection(kSection.data(), static_cast<int32_t>(kSection.size()));
    // Switching CI off before the object has gone out could leave CI_SEND_PMT unrecorded, so the
    // helper waits for it first.
    ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_SEND_PMT));
    ASSERT_EQ(instance->EnableCi(0), 1);
}

// One row holds what a command must look like at the card. A size of 0 stands for two demands, a
// null pointer and a zero length, which the test checks separately.
struct Shape {
    uint32_t code;
    uint32_t inSize;   // 0: no input buffer; ~0u: any non-zero size
    uint32_t outSize;  // 0: no output buffer
    // True when the caller must pass a pointer for the returned byte count. CONFIG_WRITE is the
    // one row where that pointer has to be absent.
    bool bytesReturned;
};

// The record also covers what creating the instance sends. DEVICE_INFO_READ, for one, belongs to
// creation, since making it fail leaves no instance at all.
TEST(DeviceChannel, EveryCommandTravelsInItsBlock) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    ExerciseEveryCommand(rig);
    // For example, the LNB_CONTROL row demands an input buffer of sizeof(LnbParams) bytes, a null
    // output buffer of length 0, and a count pointer whose value is 0 on entry.
    const Shape shapes[] = {
        {QORLIX_IOCTL_DISEQC_TRANSMIT, sizeof(DiseqcMessage), 0, true},
        {QORLIX_IOCTL_CONFIG_WRITE, sizeof(ConfigBlock), 0, false},
        {QORLIX_IOCTL_CONFIG_READ, 0, sizeof(ConfigBlock), true},
        {QORLIX_IOCTL_DEVICE_INFO_READ, 0, sizeof(DeviceInfo), true},
        {QORLIX_IOCTL_LNB_CONTROL, sizeof(LnbParams), 0, true},
        {QORLIX_IOCTL_CI_GET_STATE, 0, sizeof(CiState), true},
        {QORLIX_IOCTL_CI_INIT_MMI, 0, 0, true},
        {QORLIX_IOCTL_CI_GET_MMI, 0, sizeof(MmiObject), true},
        {QORLIX_IOCTL_CI_ANSWER, 0, sizeof(MmiObject), true},  // the answer rides as output
        {QORLIX_IOCTL_CI_CLOSE_MMI, 0, 0, true},
        {QORLIX_IOCTL_CI_SEND_PMT, ~0u, 0, true},
    };
    for (const Shape& shape : shapes) {
        const auto commands = rig.card.commands(shape.code);
        // Without this check a command that was never sent would pass, because the loop below
        // would have nothing to examine.
        ASSERT_FALSE(commands.empty()) << std::hex << shape.code;
        // A command may be recorded several times, for instance when it is polled, and each
        // occurrence has to match the row.
        for (const auto& c : commands) {
            SCOPED_TRACE(c.name());
            EXPECT_EQ(c.inBufferNull, shape.inSize == 0);
            if (shape.inSize == ~0u) {
                // The length of this object follows from the descriptors and streams of the
                // service, so the row asks only that it is not zero.
                EXPECT_GT(c.inSize, 0u);
            } else {
                EXPECT_EQ(c.inSize, shape.inSize);
            }
            EXPECT_EQ(c.outBufferNull, shape.outSize == 0);
            EXPECT_EQ(c.outSize, shape.outSize);
            EXPECT_EQ(c.bytesReturnedGiven, shape.bytesReturned);
            // The count is cleared before each command and never trusted.
            if (c.bytesReturnedGiven) {
                EXPECT_EQ(c.bytesReturnedOnEntry, 0u);
            }
        }
    }
    // The card saw a well-formed Set (property set, id, lengths, GUID) each time.
    EXPECT_TRUE(rig.card.violations().empty());
}

// An HRESULT is a signed 32-bit value and fails when its top bit is set. The test takes both sides
// of that border: 0x7FFFFFFF still counts as success, and the next bit pattern, 0x80000000, is a
// failure.
TEST(DeviceChannel, AnySuccessCodeCountsAsSuccess) {
    // Passing false puts off creating the instance, so that the results below are already in place
    // when Create sends its commands.
    PluginRig rig(false);
    rig.card.setResult(QORLIX_IOCTL_DEVICE_INFO_READ, S_FALSE);
    rig.card.setResult(QORLIX_IOCTL_LNB_CONTROL, 0x7FFFFFFF);
    ASSERT_NE(rig.Create(), nullptr);
    EXPECT_EQ(rig.instance->SetLnbPower(0), 1);
    // The literal is unsigned, hence the cast. The new result replaces the earlier one for this
    // command, and the same call now has to return 0.
    rig.card.setResult(QORLIX_IOCTL_LNB_CONTROL, static_cast<HRESULT>(0x80000000));
    EXPECT_EQ(rig.instance->SetLnbPower(0), 0);
}

#ifndef _WIN32

// A case names the command to fail and the calls that provoke it. The trigger must cause that
// command at least twice: the first one fails, and the second shows that a success writes nothing.
struct WrapperCase {
    const char* name;
    uint32_t code;
    std::function<void(PluginRig&)> trigger;
};

class Wrapper : public ::testing::TestWithParam<WrapperCase> {};

// One line per failed call, none for a success, for each CI wrapper.
TEST_P(Wrapper, WritesOneLinePerFailure) {
    const WrapperCase& c = GetParam();
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    // Capturing starts after the instance exists and CI is on, so lines from the set-up do not
    // count.
    DebugCapture capture;
    // For CI_INIT_MMI this gives "IOCTL Error: QORLIX_IOCTL_CI_INIT_MMI_Fun failed! " with the
    // blank before the line break. The comparison below is exact, so that blank matters.
    const std::string line =
        std::string("IOCTL Error: ") + testkit::commandName(c.code) + "_Fun failed! \n";
    rig.card.setResult(c.code, E_FAIL, 1);  // only the first call fails
    c.trigger(rig);
    ASSERT_TRUE(rig.card.waitForCommand(c.code, 2));
    // CI is switched off before the lines are read, so anything written while it shuts down is
    // examined too.
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    const auto lines = capture.Lines();
    size_t failures = 0;
    for (const auto& l : lines) failures += l == line ? 1 : 0;
    // A count of 0 means the failure was silent; 2 means that a line was also written for the call
    // that succeeded.
    EXPECT_EQ(failures, 1u) << "lines: " << lines.size();
    for (const auto& l : lines) {
        // The second text is allowed because OpenMmi adds it when CI_INIT_MMI fails. Any other
        // line fails the test.
        EXPECT_TRUE(l == line || l == "Cannot init MMI!\n") << l;
    }
}

void OpenAndPoll(PluginRig& rig) {
    // Opening twice gives the first, failing command a second one that succeeds. The results are
    // left unchecked because OpenMmi returns false when CI_INIT_MMI is the command that fails.
    rig.instance->OpenMmi(0);
    rig.instance->OpenMmi(0);
}

// The last argument turns each case's name into the end of its test name, such as
// CiCommands/Wrapper.WritesOneLinePerFailure/GetState, so the names must be unique and hold
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    CiCommands, Wrapper,
    ::testing::Values(WrapperCase{"GetState", QORLIX_IOCTL_CI_GET_STATE, OpenAndPoll},
                      WrapperCase{"InitMmi", QORLIX_IOCTL_CI_INIT_MMI, OpenAndPoll},
                      WrapperCase{"GetMmi", QORLIX_IOCTL_CI_GET_MMI, OpenAndPoll},
                      WrapperCase{"Answer", QORLIX_IOCTL_CI_ANSWER,
                                  [](PluginRig& rig) {
                                      // AnswerMmi can return true although its command failed, as
                                      // the simulator's summary test shows, so the debugger line
                                      // is what tells the two calls apart.
                                      rig.instance->AnswerMmi(0, 2, nullptr);
                                      rig.instance->AnswerMmi(0, 3, nullptr);
                                  }},
                      WrapperCase{"CloseMmi", QORLIX_IOCTL_CI_CLOSE_MMI,
                                  [](PluginRig& rig) {
                                      // No OpenMmi comes before these calls, yet the test waits
                                      // for two close commands at the card.
                                      rig.instance->CloseMmi(0);
                                      rig.instance->CloseMmi(0);
                                  }},
                      WrapperCase{
                          "SendPmt", QORLIX_IOCTL_CI_SEND_PMT,
                          [](PluginRig& rig) {
                              const ServiceRecord service = testkit::ServiceRecordBuilder()
                                                                .programNumber(7)
                                                                .pmtPid(0x50)
                                                                .primaryPid(0x101)
                                                                .build();
                              // n is a running total, not a count for this pass: the second pass
                              // waits for the second filter request and the second object.
                              for (size_t n = 1; n <= 2; ++n) {
                                  rig.instance->SetService(&service, 1);
                                  ASSERT_TRUE(
                                      rig.host.waitForCall(HostEntry::StartSectionFilter, n));
                                  rig.instance->OnSection(kSection.data(),
                                                          static_cast<int32_t>(kSection.size()));
                                  // A failed command still counts as received, so the first pass
                                  // ends with the object that was made to fail. Waiting here keeps
                                  // the second SetService from overtaking it.
                                  ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_SEND_PMT, n));
                              }
                          }}),
    [](const ::testing::TestParamInfo<WrapperCase>& info) { return info.param.name; });

// The five other commands fail without a word.
TEST(DeviceChannel, OtherCommandsFailSilently) {
    // The capture stands outside the blocks, so it also takes in the creation and destruction of
    // each rig.
    DebugCapture capture;
    {
        PluginRig rig(false);
        // A configuration that cannot be read does not prevent the instance from being created,
        // unlike the device information further down.
        rig.card.setResult(QORLIX_IOCTL_CONFIG_READ, E_FAIL);
        ASSERT_NE(rig.Create(), nullptr);
    }
    {
        PluginRig rig(false);
        rig.card.setResult(QORLIX_IOCTL_CONFIG_WRITE, E_FAIL);
        // Here the caller learns of the failures from the return value alone: both calls below
        // have to give 0.
        rig.card.setResult(QORLIX_IOCTL_LNB_CONTROL, E_FAIL);
        rig.card.setResult(QORLIX_IOCTL_DISEQC_TRANSMIT, E_FAIL);
        ASSERT_NE(rig.Create(), nullptr);
        EXPECT_EQ(rig.instance->SetLnbPower(1), 0);
        const SatCommand diseqc =
            testkit::SatCommandBuilder().kind(0).message({0xE0}).repeat(2, 0).build();
        EXPECT_EQ(rig.instance->SendSatCommand(&diseqc), 0);
    }
    {
        PluginRig rig(false);
        rig.card.setResult(QORLIX_IOCTL_DEVICE_INFO_READ, E_FAIL);
        EXPECT_EQ(rig.Create(), nullptr);
    }
    EXPECT_TRUE(capture.Lines().empty());
}

#endif  // !_WIN32

}  // namespace
