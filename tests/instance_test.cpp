// Creating and destroying an instance on a tuner filter, as a host does
// through the exports, and the operations that belong to no subsystem.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/device_records.h"
#include "tests/plugin_rig.h"

using testkit::inputPin;
using testkit::outputPin;
using testkit::PinConfig;
using testkit::SimCard;

namespace {

// Copies the record's raw storage, padding included, so two results compare equal only if all
// their bytes agree, not just the named fields.
std::vector<uint8_t> BytesOf(const BdaExtInfo& info) {
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(p, p + sizeof info);
}

// The expected offline record, byte for byte. Byte 8 holds CiAvailable and bytes 16 to 19 hold
// DeviceConfig, here four 0xFF bytes, which read as -1. The Probe test overwrites just these two
// places.
std::vector<uint8_t> OfflineBytes() {
    std::vector<uint8_t> bytes = {0x21, 0, 0, 0, 0, 0, 0,    0,    1,    1,
                                  1,    1, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Twenty bytes are listed above, and the resize appends 13 zeros to reach 33. BytesOf returns
    // sizeof(BdaExtInfo) bytes, so the vectors can only match while the record is 33 bytes long.
    bytes.resize(33, 0);
    return bytes;
}

TEST(Instance, NullFilterGivesNoInstanceAndSendsNothing) {
    PluginRig rig(false);
    ASSERT_TRUE(rig.library.loaded()) << rig.library.error();
    // Calls the library directly, because the null filter has to take the place of the rig's own.
    EXPECT_EQ(rig.library.create(&rig.host, 0, nullptr), nullptr);
    EXPECT_TRUE(rig.card.commands().empty());
    EXPECT_EQ(rig.filter.outstandingReferences(), "");
}

struct PinCase {
    const char* name;
    std::vector<int> pins;  // 0 output, 1 input with card A, 2 input with card B,
                            // 3 input without property set, 4 input whose direction fails
    int expectedCard;       // 0: no instance
};

class PinDiscovery : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinDiscovery, TakesTheLastInputPinAndReleasesEveryReference) {
    const PinCase& c = GetParam();
    testkit::PluginLibrary library;
    ASSERT_TRUE(library.loaded()) << library.error();
    SimCard cardA;
    SimCard cardB;
    testkit::SimFilter filter;
    testkit::RecordingHost host;
    // Pins are added in list order, which is what gives "last input" its meaning: {2, 1, 0} puts
    // card B's pin first, then card A's, then an output.
    for (int kind : c.pins) {
        switch (kind) {
            case 0:
                filter.addPin(outputPin());
                break;
            case 1:
                filter.addPin(inputPin(&cardA));
                break;
            case 2:
                filter.addPin(inputPin(&cardB));
                break;
            case 3:
                filter.addPin(inputPin(nullptr));
                break;
            case 4:
                // The failing pin carries card B, so taking it as an input by mistake would show
                // up as a reference on B; the case {1, 4} expects card A to be kept.
                filter.addPin(PinConfig{PINDIR_INPUT, E_FAIL, &cardB});
                break;
        }
    }
    IBdaExtInterface* instance = library.create(&host, 0, &filter);
    EXPECT_EQ(instance != nullptr, c.expectedCard != 0);
    // Only the property set stays referenced, once, while the instance lives.
    EXPECT_EQ(filter.outstandingReferences(), "");
    EXPECT_EQ(cardA.refCount(), c.expectedCard == 1 ? 1 : 0);
    EXPECT_EQ(cardB.refCount(), c.expectedCard == 2 ? 1 : 0);
    // The card that was not chosen must not have received a single command, so no device may be
    // probed before the last input pin is known.
    if (c.expectedCard == 1) {
        EXPECT_TRUE(cardB.commands().empty());
    }
    if (c.expectedCard == 2) {
        EXPECT_TRUE(cardA.commands().empty());
    }
    // The instance is null in the cases that expect no card, so destroy has to accept null here as
    // well.
    library.destroy(instance);
    EXPECT_EQ(cardA.refCount(), 0);
    EXPECT_EQ(cardB.refCount(), 0);
    EXPECT_EQ(filter.outstandingReferences(), "");
    EXPECT_TRUE(cardA.violations().empty());
    EXPECT_TRUE(cardB.violations().empty());
}

// The last two cases differ in what counts as an input. In {1, 4} the pin whose direction query
// fails is passed over and card A stays chosen. In {1, 3} the last pin is a proper input, so it
// displaces card A although it has no property set; there is no fallback to the earlier pin, and
// no instance results.
INSTANTIATE_TEST_SUITE_P(Filters, PinDiscovery,
                         ::testing::Values(PinCase{"OneInput", {1}, 1}, PinCase{"NoPins", {}, 0},
                                           PinCase{"OnlyOutput", {0}, 0},
                                           PinCase{"TwoInputsThenOutput", {2, 1, 0}, 1},
                                           PinCase{"LastInputWins", {1, 2}, 2},
                                           PinCase{"FailingDirectionSkipped", {1, 4}, 1},
                                           PinCase{"LastInputWithoutPropertySet", {1, 3}, 0}),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                             // GoogleTest builds the test name from this string, so case names
                             // must be unique within the suite and hold only letters, digits or
                             // underscores.
                             return info.param.name;
                         });

TEST(Instance, EnumerationFailureGivesNoInstance) {
    PluginRig rig(false);
    // The second argument decides whether an enumerator is handed out along with the result, so
    // this first round leaves nothing to release.
    rig.filter.setEnumPins(E_FAIL, false);
    EXPECT_EQ(rig.Create(), nullptr);
    // Only S_OK counts; an enumerator handed out with S_FALSE goes back.
    rig.filter.setEnumPins(S_FALSE, true);
    EXPECT_EQ(rig.Create(), nullptr);
    EXPECT_EQ(rig.filter.outstandingReferences(), "");
    EXPECT_EQ(rig.card.refCount(), 0);
}

TEST(Instance, ProbesDeviceInfoThenConfigurationAndWritesItBack) {
    PluginRig rig(false);
    ConfigBlock config;
    // Neighbouring bytes get different values, so a block that comes back shifted or partly zeroed
    // fails the comparison at the end.
    for (size_t i = 0; i < sizeof config; ++i)
        reinterpret_cast<uint8_t*>(&config)[i] = uint8_t(i + 7);
    // Has to be nonzero, or the clearing of this byte before the write-back would go unnoticed.
    config.Setting = 0x5A;
    config.DeviceConfig = 200;
    rig.card.setConfigBlock(config);
    ASSERT_NE(rig.Create(), nullptr);

    const auto commands = rig.card.commands();
    // Stops the test on a different count, since the lines below index entries 0 to 2. The order
    // is checked too: device info, configuration read, configuration write.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].code, QORLIX_IOCTL_DEVICE_INFO_READ);
    EXPECT_TRUE(commands[0].inBufferNull);
    EXPECT_EQ(commands[0].outSize, sizeof(DeviceInfo));
    EXPECT_TRUE(commands[0].bytesReturnedGiven);
    EXPECT_EQ(commands[1].code, QORLIX_IOCTL_CONFIG_READ);
    EXPECT_EQ(commands[1].outSize, sizeof(ConfigBlock));
    EXPECT_TRUE(commands[1].bytesReturnedGiven);
    EXPECT_EQ(commands[2].code, QORLIX_IOCTL_CONFIG_WRITE);
    EXPECT_TRUE(commands[2].outBufferNull);
    EXPECT_FALSE(commands[2].bytesReturnedGiven);
    // The block as read, with its first byte cleared.
    ConfigBlock expected = config;
    expected.Setting = 0;
    // Asserted first, so that memcmp cannot read past the end of a shorter recorded input.
    ASSERT_EQ(commands[2].input.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(commands[2].input.data(), &expected, sizeof expected), 0);

    const BdaExtInfo info = rig.Info();
    EXPECT_EQ(info.DeviceConfig, 200);  // zero-extended, not -56
    EXPECT_EQ(info.CiAvailable, 1);
    EXPECT_TRUE(rig.card.violations().empty());
}

struct ProbeCase {
    const char* name;
    // Control code of the request that is made to return E_FAIL; 0 means none is.
    uint32_t failing;
    bool ciPresent;
    uint8_t configByte;
    bool created;
    int32_t deviceConfig;
    uint8_t ciAvailable;
    // Whether a write was sent, not whether it worked: ConfigWriteFails expects true.
    bool writesBack;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, ReportsWhatTheDeviceSaid) {
    const ProbeCase& c = GetParam();
    PluginRig rig(false);
    ConfigBlock config;
    std::memset(&config, 0, sizeof config);
    config.DeviceConfig = c.configByte;
    rig.card.setConfigBlock(config);
    rig.card.setCiPresent(c.ciPresent);
    if (c.failing != 0) rig.card.setResult(c.failing, E_FAIL);
    IBdaExtInterface* instance = rig.Create();
    ASSERT_EQ(instance != nullptr, c.created);
    // Checked before the early return, so it covers failed creation as well: in DeviceInfoFails
    // the configuration is still written back once although no instance comes out.
    EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CONFIG_WRITE), c.writesBack ? 1u : 0u);
    if (instance == nullptr) {
        EXPECT_EQ(rig.card.refCount(), 0);
        return;
    }
    const BdaExtInfo info = rig.Info();
    EXPECT_EQ(info.DeviceConfig, c.deviceConfig);
    EXPECT_EQ(info.CiAvailable, c.ciAvailable);
    // Everything else is the offline record.
    std::vector<uint8_t> expected = OfflineBytes();
    expected[8] = c.ciAvailable;
    // Puts the four bytes at offset 16 without needing an aligned int32_t there; 3 becomes 03 00
    // 00 00, and -1 restores the offline FF FF FF FF.
    std::memcpy(&expected[16], &c.deviceConfig, 4);
    EXPECT_EQ(BytesOf(info), expected);
}

// A configuration byte of 0 is reported as -1, the same as a failed read, while 3 and 9 pass
// through unchanged. A failed read also suppresses the write-back, whereas a failed write still
// leaves the value 9 in the record.
INSTANTIATE_TEST_SUITE_P(
    Devices, Probe,
    ::testing::Values(
        ProbeCase{"Plain", 0, true, 3, true, 3, 1, true},
        ProbeCase{"NoCiSlot", 0, false, 3, true, 3, 0, true},
        ProbeCase{"ConfigByteZero", 0, true, 0, true, -1, 1, true},
        ProbeCase{"ConfigReadFails", QORLIX_IOCTL_CONFIG_READ, true, 9, true, -1, 1, false},
        ProbeCase{"ConfigWriteFails", QORLIX_IOCTL_CONFIG_WRITE, true, 9, true, 9, 1, true},
        ProbeCase{"DeviceInfoFails", QORLIX_IOCTL_DEVICE_INFO_READ, true, 9, false, 0, 0, true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(Instance, SecondArgumentChangesNothing) {
    std::vector<std::vector<uint8_t>> seen;
    for (uintptr_t unused : {uintptr_t(0), uintptr_t(0xDEADBEEF), ~uintptr_t(0)}) {
        // A fresh rig for each value restarts the command record, so the count of three below
        // applies to one creation.
        PluginRig rig(false);
        IBdaExtInterface* instance = rig.library.create(&rig.host, unused, &rig.filter);
        ASSERT_NE(instance, nullptr);
        rig.instance = instance;
        seen.push_back(BytesOf(rig.Info()));
        EXPECT_EQ(rig.card.commands().size(), 3u);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
}

TEST(Instance, DestroyingNullDoesNothing) {
    testkit::PluginLibrary library;
    ASSERT_TRUE(library.loaded()) << library.error();
    // No expectation follows; the test passes if the call returns normally.
    library.destroy(nullptr);
}

TEST(Instance, ReservedEntriesAndCiStateAfterCreation) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    // Compared as a whole after the calls, so a reserved entry that altered any byte of the record
    // would be caught.
    const auto before = BytesOf(rig.Info());
    rig.instance->Reserved1();
    EXPECT_EQ(rig.instance->Reserved13(), 0);
    EXPECT_EQ(rig.instance->Reserved14(), 0);
    EXPECT_EQ(rig.instance->Reserved15(), 0);
    EXPECT_EQ(rig.instance->Reserved16(), 0);
    EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
    EXPECT_EQ(BytesOf(rig.Info()), before);
    EXPECT_EQ(rig.card.commands().size(), 3u);  // the probe only
    EXPECT_TRUE(rig.host.calls().empty());
}

// An object whose entry 18 records what it was called with.
struct HostObject {
    // Must stay the first member: the function table is found through the object's first pointer,
    // as with a COM interface. HostObject{table} relies on that position too.
    void** table;
    void* self = nullptr;
    int32_t code = 0;
    uintptr_t first = 0;
    uintptr_t second = 0;
    int calls = 0;
    HRESULT result = S_OK;

    // Being static with the object as explicit first parameter, it matches a COM method call,
    // which passes the this pointer first. The calling convention has to agree as well, or a
    // 32-bit build would misplace arguments.
    static HRESULT STDMETHODCALLTYPE Entry18(HostObject* object, int32_t code, uintptr_t first,
                                             uintptr_t second) {
        object->self = object;
        object->code = code;
        object->first = first;
        object->second = second;
        ++object->calls;
        return object->result;
    }
};

TEST(Instance, InvokeHostObjectCallsEntry18) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    // Only entry 18 gets filled. The others stay null, so a call through a wrong index crashes
    // instead of passing.
    void* table[19] = {};
    table[18] = reinterpret_cast<void*>(&HostObject::Entry18);
    struct Case {
        HRESULT result;
        uint8_t expected;
    };
    // The outcome follows the sign of the HRESULT, not equality with S_OK: 0x7FFFFFFF is the
    // largest success value, and 0x80000000, negative as a 32-bit number, is a failure.
    for (const Case& c : {Case{S_OK, 1}, Case{S_FALSE, 1}, Case{0x7FFFFFFF, 1}, Case{E_FAIL, 0},
                          Case{static_cast<HRESULT>(0x80000000), 0}}) {
        HostObject object{table};
        object.result = c.result;
        // On a 64-bit build both values need the full pointer width: cut to 32 bits, second would
        // arrive as 1 and first would lose its upper half.
        const uintptr_t first = ~uintptr_t(0) - 1;
        const uintptr_t second = uintptr_t(0x8000000000000001ull);
        EXPECT_EQ(rig.instance->InvokeHostObject(&object, first, second), c.expected);
        EXPECT_EQ(object.calls, 1);
        EXPECT_EQ(object.self, &object);
        // This code comes from InvokeHostObject itself; the caller passes only the object and the
        // two arguments.
        EXPECT_EQ(object.code, 23);
        EXPECT_EQ(object.first, first);
        EXPECT_EQ(object.second, second);
    }
    EXPECT_EQ(rig.card.commands().size(), 3u);
}

// A null record or object is refused, not followed.
TEST(Instance, NullPointersAreRefused) {
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    EXPECT_EQ(rig.library.getOfflineInfo(0, nullptr), 0);
    EXPECT_EQ(rig.instance->GetInfo(nullptr), 0);
    EXPECT_EQ(rig.instance->InvokeHostObject(nullptr, 1, 2), 0);
    EXPECT_EQ(rig.instance->SendSatCommand(nullptr), 0);
    // CI is switched on first, so that the null service and null section arrive while it is
    // enabled. This call and the later EnableCi(0) both return 1, so the result is not the new
    // state.
    ASSERT_EQ(rig.instance->EnableCi(1), 1);
    rig.instance->SetService(nullptr, 1);
    rig.instance->OnSection(nullptr, 100);
    EXPECT_EQ(rig.instance->EnableCi(0), 1);
    EXPECT_EQ(rig.card.commands().size(), 3u);  // the probe only
    EXPECT_TRUE(rig.host.calls().empty());
}

TEST(Instance, NullHostStillGivesAnInstance) {
    PluginRig rig(false);
    // Creation and the info query must both work without a host to call back.
    ASSERT_NE(rig.Create(nullptr), nullptr);
    EXPECT_EQ(rig.Info().CiAvailable, 1);
}

}  // namespace
