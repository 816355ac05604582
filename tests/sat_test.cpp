// LNB power, LNB parameters and DiSEqC messages with repeats, driven through
// the exports as a host does. What counts is what reaches the card, in which
// order against the pauses, on which thread, and that the host's record comes
// back as it went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/tk_sequence.h"
#include "sim/tk_thread.h"
#include "tests/plugin_rig.h"

using testkit::Bytes;
using testkit::RecordedCommand;
using testkit::SatCommandBuilder;

namespace {

// Every record from Command() is built over this byte. Fields the builder knows still start at
// zero when a test sets none: LnbKindIgnoresTheDiseqcFields leaves option1 alone and expects 1 on
// the wire, which is 0 plus one, not 0xC4.
constexpr uint8_t kUnreadPattern = 0xC3;
constexpr int32_t kKindLnb = 1;
constexpr int32_t kKindDiseqc = 0;
// A marker, not a length to send. It sits one below INT32_MAX because LengthLargestCut passes
// INT32_MAX itself as a real MessageLength.
constexpr int32_t kKeepLength = INT32_MAX - 1;  // DiseqcCase: MessageLength = message size

// Takes the object's raw bytes, padding included, so T must be a plain record without pointers to
// owned data. Call relies on this to notice a change anywhere in the host's record.
template <class T>
Bytes BytesOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

std::string Hex(const uint8_t* bytes, size_t size) {
    std::string out;
    // Holds exactly the longest piece: a space, two digits and the terminating zero.
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += byte;
    }
    return out;
}

// The caller must make sure that at + 3 is inside the vector, as nothing is checked here. Each
// byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Le32(const Bytes& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The reverse of Le32, independent of the host's byte order: 0x11223344 at offset 4 puts 44 33 22
// 11 into bytes 4 to 7. The four bytes must already exist in the vector.
void PutLe32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 20-byte LnbParams image the card is to receive, written byte by byte.
Bytes LnbImage(uint8_t power, uint8_t option1, uint32_t f1, uint32_t f2, uint32_t f3,
               uint8_t option2) {
    // Bytes 2, 3 and 17 to 19 are not written below and stay zero. As tests compare all 20 bytes,
    // the card must receive zeros there too.
    Bytes image(20, 0);
    image[0] = power;
    image[1] = option1;
    PutLe32(image, 4, f1);
    PutLe32(image, 8, f2);
    PutLe32(image, 12, f3);
    image[16] = option2;
    return image;
}

// The events of one call, as the card and the sleep saw them:
//   "send N: XX XX"  a DiSEqC transmission, Length N and the first N data
//                    bytes; data bytes past Length that are not zero follow
//                    as " beyond: XX ..."
//   "pause N"        a Sleep of N ms
//   "lnb XX ..."     an LNB command, its 20 bytes
std::string SendText(uint32_t length, const uint8_t* data) {
    // Data must point to 12 readable bytes whatever length says, since both the shown part and the
    // rest are read. The length is printed uncut, so a command that claimed 20 bytes would read
    // "send 20:" and not match an expected "send 12:".
    const size_t shown = length < 12 ? length : 12;
    std::string text("send ");
    text += std::to_string(length);
    text += ':';
    if (shown != 0) {
        text += ' ';
        text += Hex(data, shown);
    }
    // From a length of 12 on, this range is empty and nothing can follow. With length 2, bytes 2
    // to 11 are checked, which is how LengthShorterThanMessage would show host bytes copied past
    // the length.
    if (std::any_of(data + shown, data + 12, [](uint8_t b) { return b != 0; })) {
        text += " beyond: ";
        text += Hex(data + shown, 12 - shown);
    }
    return text;
}

// Builds the expected text for a transmission with zeros after the message: Send(kE0) gives "send
// 4: E0 10 38 F0" and Send({}) gives "send 0:". Only the first 12 bytes are copied but the full
// size is printed, so a case about cutting passes the message already cut.
std::string Send(const Bytes& data) {
    Bytes field(12, 0);
    std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), 12), field.begin());
    return SendText(static_cast<uint32_t>(data.size()), field.data());
}

// Makes both the expected and the recorded text, so the two cannot drift apart.
// DiseqcCasesForThisBuild also depends on its leading word "pause".
std::string Pause(DWORD milliseconds) {
    std::string text("pause ");
    text += std::to_string(milliseconds);
    return text;
}

// Prints the whole input whatever its size, so an LNB command that is too short or too long gives
// a different text and fails the comparison.
std::string Lnb(const Bytes& image) {
    std::string text("lnb ");
    text += Hex(image.data(), image.size());
    return text;
}

// Turns a recorded command into the same text that Send and Lnb give for expected ones, so a test
// compares plain lists of strings.
std::string Describe(const RecordedCommand& command) {
    if (command.code == QORLIX_IOCTL_LNB_CONTROL) return Lnb(command.input);
    // The size check comes before the bytes are read: 4 for the length and 12 for the data. A
    // transmission of another size falls through to the general text below, which matches no
    // expected event.
    if (command.code == QORLIX_IOCTL_DISEQC_TRANSMIT && command.input.size() == 16) {
        return SendText(Le32(command.input, 0), command.input.data() + 4);
    }
    std::string text = command.name();
    text += " (";
    text += std::to_string(command.input.size());
    text += " input bytes)";
    return text;
}

// Starts each line on a new one and indents it, to be appended to a failure message. An empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n  " + line;
    return out;
}

// Every satellite command: the whole record as input, no output buffer, an
// address for BytesReturned, on the thread that called the operation.
void ExpectWellFormed(const RecordedCommand& command, DWORD caller) {
    // Adds the command's name to each failure reported below, as the checks themselves do not say
    // which command of a call was wrong.
    SCOPED_TRACE(command.name());
    if (command.code == QORLIX_IOCTL_LNB_CONTROL) {
        EXPECT_EQ(command.inSize, 20u);
    } else if (command.code == QORLIX_IOCTL_DISEQC_TRANSMIT) {
        // A 4-byte length and 12 data bytes, sent in full even for a shorter message.
        EXPECT_EQ(command.inSize, 16u);
    } else {
        ADD_FAILURE() << "not a satellite command";
    }
    EXPECT_FALSE(command.inBufferNull);
    EXPECT_TRUE(command.outBufferNull);
    EXPECT_EQ(command.outSize, 0u);
    EXPECT_TRUE(command.bytesReturnedGiven);
    EXPECT_EQ(command.threadId, caller);
}

// Base of the tests here that run on a recorded sleep. Commands are kept by the card and pauses by
// RecordPause, each with a sequence number, and Events merges the two. Power and Call return the
// operation's result for the test to judge, and themselves check the form and thread of what was
// sent.
class Sat : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps googletest from running the test body, so tests may use the
        // instance without checking it. TearDown still runs.
        ASSERT_NE(rig_.instance, nullptr);
        // Without this, Events would begin with commands sent during creation and the exact
        // comparisons would fail.
        rig_.card.clearCommands();  // the creation probe
#ifndef _WIN32
        // From here on a pause is noted in this object instead of slept.
        ZuviSetSleepHook(&Sat::RecordPause, this);
#endif
    }

    void TearDown() override {
#ifndef _WIN32
        // The hook holds a pointer to this fixture, so it must go before the fixture does. A later
        // pause would otherwise write into a destroyed object.
        ZuviSetSleepHook(nullptr, nullptr);
#endif
        EXPECT_TRUE(rig_.card.violations().empty()) << Joined(rig_.card.violations());
    }

    // Calls SendSatCommand with the record in an allocation of exactly its
    // size (so a sanitizer sees a read past it) and checks that the record is
    // unchanged and that every command of the call is well formed.
    uint8_t Call(const SatCommand& command) {
        // The card keeps every command since SetUp, so the count before the call marks where this
        // call's own commands start.
        const size_t before = rig_.card.commands().size();
        std::unique_ptr<SatCommand> host(new SatCommand(command));
        const uint8_t result = rig_.instance->SendSatCommand(host.get());
        // Compared as hex text so that a failure shows both records byte by byte.
        EXPECT_EQ(Hex(BytesOf(*host).data(), sizeof *host),
                  Hex(BytesOf(command).data(), sizeof command))
            << "the host's record changed";
        ExpectCallWellFormed(before);
        return result;
    }

    // The counterpart of Call for the power operation, which takes a plain byte and so has no host
    // record to compare.
    uint8_t Power(uint8_t on) {
        const size_t before = rig_.card.commands().size();
        const uint8_t result = rig_.instance->SetLnbPower(on);
        ExpectCallWellFormed(before);
        return result;
    }

    // Checks the commands from index `before` on, but all pauses since SetUp. It must therefore
    // run on the thread that made this call and any earlier one that paused.
    void ExpectCallWellFormed(size_t before) {
        const std::vector<RecordedCommand> commands = rig_.card.commands();
        for (size_t i = before; i < commands.size(); ++i) {
            ExpectWellFormed(commands[i], GetCurrentThreadId());
        }
        for (const PauseRecord& pause : Pauses()) EXPECT_EQ(pause.threadId, GetCurrentThreadId());
    }

    // Card commands and pauses since SetUp, in the order they happened.
    std::vector<std::string> Events() {
        // Pairs compare by sequence number first, so sorting puts the events in the order they
        // happened: commands 5 and 7 and a pause 6 come out as send, pause, send. The text decides
        // only between equal numbers.
        std::vector<std::pair<uint64_t, std::string>> ordered;
        for (const RecordedCommand& command : rig_.card.commands()) {
            ordered.emplace_back(command.sequence, Describe(command));
        }
        for (const PauseRecord& pause : Pauses()) {
            ordered.emplace_back(pause.sequence, Pause(pause.milliseconds));
        }
        std::sort(ordered.begin(), ordered.end());
        std::vector<std::string> events;
        for (const auto& event : ordered) events.push_back(event.second);
        return events;
    }

    // Sets no kind. Tests that add only a message and a repeat expect a DiSEqC transmission.
    static SatCommandBuilder Command() { return SatCommandBuilder().fill(kUnreadPattern); }

    struct PauseRecord {
        uint64_t sequence;
        DWORD milliseconds;
        DWORD threadId;
    };
    // Returns a copy made under the lock, so callers can walk it freely. On Windows nothing is
    // recorded and the list is always empty, so Events then holds card commands alone.
    std::vector<PauseRecord> Pauses() {
        testkit::TkLockGuard held(mutex_);
        return pauses_;
    }

    // Declared before the mutex and the pause list, so it is destroyed after them. A pause while
    // the rig is being torn down must not reach RecordPause, which is why TearDown unhooks it
    // first.
    PluginRig rig_;

private:
#ifndef _WIN32
    // Static because the hook takes a plain function and a context pointer, which SetUp sets to
    // the fixture. It returns at once, so even the case with a delay of 0xFFFFFFFE ms finishes
    // immediately.
    static void RecordPause(void* context, DWORD milliseconds) {
        auto* self = static_cast<Sat*>(context);
        testkit::TkLockGuard held(self->mutex_);
        // The sequence number is taken while the lock is held, so the list stays in sequence order
        // even if several threads pause. The thread id is that of the thread that asked for the
        // pause.
        self->pauses_.push_back({testkit::tkNextSequence(), milliseconds, GetCurrentThreadId()});
    }
#endif

    testkit::TkMutex mutex_;
    std::vector<PauseRecord> pauses_;
};

// --- SetLnbPower ---

struct PowerCase {
    // SetLnbPower sends any nonzero host byte as 1, so 0x80 and 0xFF both expect a sentPower of 1.
    const char* name;
    uint8_t on;
    uint8_t sentPower;
};

// Googletest finds this by argument type and prints the case's name. Without it a failure would
// show the struct as raw bytes.
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class LnbPower : public Sat, public ::testing::WithParamInterface<PowerCase> {};

// Comparing the whole event list also shows that exactly one command went out, with no pause, and
// that its other 19 bytes were zero.
TEST_P(LnbPower, SendsOnlyThePowerByteAsZeroOrOne) {
    EXPECT_EQ(Power(GetParam().on), 1);
    EXPECT_EQ(Events(),
              std::vector<std::string>{Lnb(LnbImage(GetParam().sentPower, 0, 0, 0, 0, 0))});
}

INSTANTIATE_TEST_SUITE_P(Table, LnbPower,
                         ::testing::Values(PowerCase{"Off", 0, 0}, PowerCase{"On", 1, 1},
                                           PowerCase{"HostByte02", 0x02, 1},
                                           PowerCase{"HostByte80", 0x80, 1},
                                           PowerCase{"HostByteFF", 0xFF, 1}),
                         [](const ::testing::TestParamInfo<PowerCase>& info) {
                             // The case name becomes part of the test name, so names within a
                             // table must be unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// --- LNB parameters ---

struct LnbCase {
    // The host's fields and the 20 bytes expected from them. Option1 goes out plus one in a single
    // byte, so 3 becomes 4 and 0xFF wraps to 0. Option2 and power go out as given; unlike in
    // SetLnbPower, a power of 2 stays 2.
    const char* name;
    uint8_t option1;
    uint32_t f1, f2, f3;
    uint8_t power;
    int32_t singleFrequency;
    uint8_t option2;
    Bytes expected;
};

// All twelve bytes of the three frequencies differ, so a swapped field or a wrong byte order shows
// in the comparison.
constexpr uint32_t kF1 = 0x11223344;
constexpr uint32_t kF2 = 0x55667788;
constexpr uint32_t kF3 = 0x99AABBCC;

// With singleFrequency exactly 1 the first frequency fills all three places, otherwise each keeps
// its own. SingleFrequencyOneWithZeroFirst expects 0, 0, 0: a zero first frequency is copied like
// any other and does not fall back to f2 or f3.
std::vector<LnbCase> LnbCases() {
    return {
        {"SingleFrequencyOne", 3, kF1, kF2, kF3, 1, 1, 0x21, LnbImage(1, 4, kF1, kF1, kF1, 0x21)},
        {"SingleFrequencyZero", 3, kF1, kF2, kF3, 1, 0, 0x21, LnbImage(1, 4, kF1, kF2, kF3, 0x21)},
        {"SingleFrequencyTwo", 3, kF1, kF2, kF3, 1, 2, 0x21, LnbImage(1, 4, kF1, kF2, kF3, 0x21)},
        {"SingleFrequencyMinusOne", 3, kF1, kF2, kF3, 1, -1, 0x21,
         LnbImage(1, 4, kF1, kF2, kF3, 0x21)},
        // Only the whole word 1 counts, not its low byte.
        {"SingleFrequency0x101", 3, kF1, kF2, kF3, 1, 0x101, 0x21,
         LnbImage(1, 4, kF1, kF2, kF3, 0x21)},
        {"SingleFrequencyOneWithZeroFirst", 3, 0, kF2, kF3, 1, 1, 0x21,
         LnbImage(1, 4, 0, 0, 0, 0x21)},
        {"Option1FFWrapsToZero", 0xFF, kF1, kF2, kF3, 1, 0, 0, LnbImage(1, 0, kF1, kF2, kF3, 0)},
        {"Option1ZeroBecomesOne", 0, kF1, kF2, kF3, 1, 0, 0, LnbImage(1, 1, kF1, kF2, kF3, 0)},
        {"Option1_7FBecomes80", 0x7F, kF1, kF2, kF3, 1, 0, 0, LnbImage(1, 0x80, kF1, kF2, kF3, 0)},
        {"PowerTwoUnchanged", 0, kF1, kF2, kF3, 2, 0, 0, LnbImage(2, 1, kF1, kF2, kF3, 0)},
        {"PowerFFUnchanged", 0, kF1, kF2, kF3, 0xFF, 0, 0, LnbImage(0xFF, 1, kF1, kF2, kF3, 0)},
        {"PowerZero", 0, kF1, kF2, kF3, 0, 0, 0, LnbImage(0, 1, kF1, kF2, kF3, 0)},
        {"Option2FF", 0, kF1, kF2, kF3, 1, 1, 0xFF, LnbImage(1, 1, kF1, kF1, kF1, 0xFF)},
        {"AllZero", 0, 0, 0, 0, 0, 0, 0, LnbImage(0, 1, 0, 0, 0, 0)},
    };
}

void PrintTo(const LnbCase& c, std::ostream* os) { *os << c.name; }

class LnbParameters : public Sat, public ::testing::WithParamInterface<LnbCase> {};

// The card must get the changed option1 and frequencies while Call checks that the host's record
// keeps its own, so the changes have to be made in a separate record.
TEST_P(LnbParameters, SendsTheRecordBuiltFromTheHostsFields) {
    const LnbCase& c = GetParam();
    const SatCommand command = Command()
                                   .kind(kKindLnb)
                                   .option1(c.option1)
                                   .frequencies(c.f1, c.f2, c.f3)
                                   .power(c.power)
                                   .singleFrequency(c.singleFrequency)
                                   .option2(c.option2)
                                   .build();
    EXPECT_EQ(Call(command), 1);
    EXPECT_EQ(Events(), std::vector<std::string>{Lnb(c.expected)});
}

INSTANTIATE_TEST_SUITE_P(Table, LnbParameters, ::testing::ValuesIn(LnbCases()),
                         [](const ::testing::TestParamInfo<LnbCase>& info) {
                             return std::string(info.param.name);
                         });

// The repeat of 3 with 100 ms would give three transmissions and two pauses for a DiSEqC kind.
// Here one LNB command must come out and nothing else.
TEST_F(Sat, LnbKindIgnoresTheDiseqcFields) {
    const SatCommand command = Command()
                                   .kind(kKindLnb)
                                   .frequencies(kF1, kF2, kF3)
                                   .power(1)
                                   .message({0xE0, 0x10, 0x38, 0xF0})
                                   .repeat(3, 100)
                                   .build();
    EXPECT_EQ(Call(command), 1);
    EXPECT_EQ(Events(), std::vector<std::string>{Lnb(LnbImage(1, 1, kF1, kF2, kF3, 0))});
}

// --- DiSEqC ---

struct DiseqcCase {
    // repeatCount is the total number of transmissions, not the extra ones, and pauses fall only
    // between them: 3 gives three sends and two pauses. From the second send on, a first byte of
    // E0 goes out as E1; other first bytes stay as they are.
    const char* name;
    int32_t kind;
    Bytes message;
    int32_t messageLength;  // kKeepLength: the message's size
    int32_t repeatCount;
    uint32_t repeatDelay;
    int failOnCall;  // the transmission the card fails (1-based), 0 for none
    uint8_t result;
    std::vector<std::string> events;
};

// The message as first sent. kE1 is the same message as it goes out again, differing only in the
// first byte.
const Bytes kE0 = {0xE0, 0x10, 0x38, 0xF0};
const Bytes kE1 = {0xE1, 0x10, 0x38, 0xF0};

// Each byte is one more than the last, so the place where a message was cut can be read off:
// Counting(12, 0x40) is 40 to 4B. The cast wraps past FF.
Bytes Counting(size_t size, uint8_t first) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Empty events have two meanings, told apart by the result. A count of zero or less is a success
// with nothing to do, result 1. A negative length, or an INFINITE delay that would really be
// waited for, is refused with 0 before anything is sent. INFINITE with a count of 1 or 0 is
// accepted, as no pause comes.
std::vector<DiseqcCase> DiseqcCases() {
    const Bytes twenty = Counting(20, 0xE0);  // E0 E1 ... F3
    // What a repeat of the 20-byte message must look like after cutting to 12 bytes and marking:
    // E1 E1 E2 up to EB.
    Bytes twelveRepeated = Counting(12, 0xE0);
    twelveRepeated[0] = 0xE1;
    return {
        {"RepeatCountZero", kKindDiseqc, kE0, kKeepLength, 0, 100, 0, 1, {}},
        {"RepeatCountMinusOne", kKindDiseqc, kE0, kKeepLength, -1, 100, 0, 1, {}},
        {"RepeatCountMostNegative", kKindDiseqc, kE0, kKeepLength, INT32_MIN, 100, 0, 1, {}},
        {"RepeatCountOne", kKindDiseqc, kE0, kKeepLength, 1, 100, 0, 1, {Send(kE0)}},
        {"RepeatCountThree",
         kKindDiseqc,
         kE0,
         kKeepLength,
         3,
         100,
         0,
         1,
         {Send(kE0), Pause(100), Send(kE1), Pause(100), Send(kE1)}},
        {"E2Unchanged",
         kKindDiseqc,
         {0xE2, 0x31, 0x6B, 0x12},
         kKeepLength,
         3,
         15,
         0,
         1,
         {Send({0xE2, 0x31, 0x6B, 0x12}), Pause(15), Send({0xE2, 0x31, 0x6B, 0x12}), Pause(15),
          Send({0xE2, 0x31, 0x6B, 0x12})}},
        {"E1Unchanged",
         kKindDiseqc,
         kE1,
         kKeepLength,
         2,
         20,
         0,
         1,
         {Send(kE1), Pause(20), Send(kE1)}},
        {"OnlyTheFirstByteIsMarked",
         kKindDiseqc,
         {0xE0, 0xE0, 0xE0},
         kKeepLength,
         2,
         20,
         0,
         1,
         {Send({0xE0, 0xE0, 0xE0}), Pause(20), Send({0xE1, 0xE0, 0xE0})}},
        // Length 0 copies nothing, so the host's E0 is not there to be marked.
        {"LengthZeroStillSent",
         kKindDiseqc,
         kE0,
         0,
         3,
         100,
         0,
         1,
         {Send({}), Pause(100), Send({}), Pause(100), Send({})}},
        {"LengthZeroOnce", kKindDiseqc, kE0, 0, 1, 100, 0, 1, {Send({})}},
        {"LengthShorterThanMessage", kKindDiseqc, kE0, 2, 1, 100, 0, 1, {Send({0xE0, 0x10})}},
        {"LengthTwelve",
         kKindDiseqc,
         Counting(12, 0x40),
         kKeepLength,
         1,
         100,
         0,
         1,
         {Send(Counting(12, 0x40))}},
        {"LengthThirteenCut",
         kKindDiseqc,
         Counting(13, 0x40),
         kKeepLength,
         1,
         100,
         0,
         1,
         {Send(Counting(12, 0x40))}},
        {"LengthTwentyCut",
         kKindDiseqc,
         twenty,
         kKeepLength,
         2,
         30,
         0,
         1,
         {Send(Counting(12, 0xE0)), Pause(30), Send(twelveRepeated)}},
        {"LengthTwentyCutOnce",
         kKindDiseqc,
         twenty,
         kKeepLength,
         1,
         30,
         0,
         1,
         {Send(Counting(12, 0xE0))}},
        {"LengthLargestCut",
         kKindDiseqc,
         Counting(12, 0x40),
         INT32_MAX,
         1,
         100,
         0,
         1,
         {Send(Counting(12, 0x40))}},
        {"NegativeLengthRefused", kKindDiseqc, kE0, -1, 2, 100, 0, 0, {}},
        {"NegativeLengthRefusedOnce", kKindDiseqc, kE0, -1, 1, 100, 0, 0, {}},
        {"MostNegativeLengthRefused", kKindDiseqc, kE0, INT32_MIN, 1, 100, 0, 0, {}},
        {"EndlessDelayRefusedWithTwo", kKindDiseqc, kE0, kKeepLength, 2, INFINITE, 0, 0, {}},
        {"EndlessDelayRefusedWithThree", kKindDiseqc, kE0, kKeepLength, 3, INFINITE, 0, 0, {}},
        {"EndlessDelayUnusedWithOne",
         kKindDiseqc,
         kE0,
         kKeepLength,
         1,
         INFINITE,
         0,
         1,
         {Send(kE0)}},
        {"EndlessDelayUnusedWithZero", kKindDiseqc, kE0, kKeepLength, 0, INFINITE, 0, 1, {}},
        {"LongestFiniteDelayHonoured",
         kKindDiseqc,
         kE0,
         kKeepLength,
         2,
         0xFFFFFFFEu,
         0,
         1,
         {Send(kE0), Pause(0xFFFFFFFEu), Send(kE1)}},
        {"FirstTransmissionFails", kKindDiseqc, kE0, kKeepLength, 3, 100, 1, 0, {Send(kE0)}},
        {"SecondTransmissionFails",
         kKindDiseqc,
         kE0,
         kKeepLength,
         3,
         100,
         2,
         0,
         {Send(kE0), Pause(100), Send(kE1)}},
        {"LastTransmissionFails",
         kKindDiseqc,
         kE0,
         kKeepLength,
         3,
         100,
         3,
         0,
         {Send(kE0), Pause(100), Send(kE1), Pause(100), Send(kE1)}},
        {"KindTwo", 2, kE0, kKeepLength, 1, 100, 0, 1, {Send(kE0)}},
        {"KindMinusOne", -1, kE0, kKeepLength, 1, 100, 0, 1, {Send(kE0)}},
        // Only the whole word 1 selects LNB parameters, not its low byte.
        {"Kind0x101", 0x101, kE0, kKeepLength, 1, 100, 0, 1, {Send(kE0)}},
        {"KindMostNegative", INT32_MIN, kE0, kKeepLength, 1, 100, 0, 1, {Send(kE0)}},
    };
}

// Without the sleep seam a pause would be real (and one is nearly endless),
// so the Windows build runs the cases in which none happens.
std::vector<DiseqcCase> DiseqcCasesForThisBuild() {
    std::vector<DiseqcCase> cases = DiseqcCases();
#ifdef _WIN32
    // Selects by the expected events, not by the repeat count. EndlessDelayRefusedWithTwo
    // therefore stays, as it expects no pause, while SecondTransmissionFails goes.
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const DiseqcCase& c) {
                                   return std::any_of(c.events.begin(), c.events.end(),
                                                      [](const std::string& e) {
                                                          return e.rfind("pause", 0) == 0;
                                                      });
                               }),
                cases.end());
#endif
    return cases;
}

void PrintTo(const DiseqcCase& c, std::ostream* os) { *os << c.name; }

class Diseqc : public Sat, public ::testing::WithParamInterface<DiseqcCase> {};

TEST_P(Diseqc, TransmitsAndPausesInOrder) {
    const DiseqcCase& c = GetParam();
    // The LNB fields hold values too: a DiSEqC command must not reach them.
    SatCommandBuilder builder = Command()
                                    .kind(c.kind)
                                    .message(c.message)
                                    .repeat(c.repeatCount, c.repeatDelay)
                                    .option1(7)
                                    .frequencies(kF1, kF2, kF3)
                                    .power(1)
                                    .singleFrequency(1)
                                    .option2(9);
    // Must come after message(), whose own length it replaces. For the marker value the length
    // stays the size of the message.
    if (c.messageLength != kKeepLength) builder.messageLength(c.messageLength);
    // The count picks a single transmission to fail. With 2, the first send and the pause happen,
    // the second send is recorded and fails, and the third must not follow.
    if (c.failOnCall != 0) {
        rig_.card.setResult(QORLIX_IOCTL_DISEQC_TRANSMIT, testkit::kCardDeviceFailure,
                            c.failOnCall);
    }
    EXPECT_EQ(Call(builder.build()), c.result);
    EXPECT_EQ(Events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, Diseqc, ::testing::ValuesIn(DiseqcCasesForThisBuild()),
                         [](const ::testing::TestParamInfo<DiseqcCase>& info) {
                             return std::string(info.param.name);
                         });

// Marking the first byte as E1 must not outlast the call. If it were kept in the host's record or
// in the instance, the second call would start with E1 instead of E0.
TEST_F(Sat, EveryCallStartsAgainFromTheHostsMessage) {
    const SatCommand once = Command().message(kE0).repeat(1, 100).build();
    EXPECT_EQ(Call(once), 1);
    EXPECT_EQ(Call(once), 1);
    std::vector<std::string> expected = {Send(kE0), Send(kE0)};
#ifndef _WIN32
    const SatCommand twice = Command().message(kE0).repeat(2, 100).build();
    EXPECT_EQ(Call(twice), 1);
    EXPECT_EQ(Call(twice), 1);
    // Events covers everything since SetUp, so the list goes on from the two single sends: eight
    // entries in all, six sends and two pauses.
    expected.insert(expected.end(),
                    {Send(kE0), Pause(100), Send(kE1), Send(kE0), Pause(100), Send(kE1)});
#endif
    EXPECT_EQ(Events(), expected);
}

// --- Results ---

struct ResultCase {
    // The operations return 1 or 0, not the card's code. S_FALSE is nonzero yet a success code, so
    // it expects 1; testing for S_OK alone would get it wrong.
    const char* name;
    HRESULT cardResult;
    uint8_t expected;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class CardResult : public Sat, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CardResult, IsTheOperationsOnlyReport) {
    const ResultCase& c = GetParam();
#ifndef _WIN32
    // Starts before the calls so that it sees any debug line they write. The operations must stay
    // silent even when the card fails.
    DebugCapture debug;
#endif
    // Given without a call number, unlike in the Diseqc test, since every command of the four
    // calls below has to get this result.
    rig_.card.setResult(QORLIX_IOCTL_LNB_CONTROL, c.cardResult);
    rig_.card.setResult(QORLIX_IOCTL_DISEQC_TRANSMIT, c.cardResult);
    EXPECT_EQ(Power(1), c.expected);
    EXPECT_EQ(Power(0), c.expected);
    // No power is set, so the expected image has 0 in its power byte, and option1 goes out as 1.
    EXPECT_EQ(Call(Command().kind(kKindLnb).frequencies(kF1, kF2, kF3).build()), c.expected);
    EXPECT_EQ(Call(Command().message(kE0).repeat(1, 100).build()), c.expected);
    // One command per call: nothing is retried.
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            Lnb(LnbImage(1, 0, 0, 0, 0, 0)), Lnb(LnbImage(0, 0, 0, 0, 0, 0)),
                            Lnb(LnbImage(0, 1, kF1, kF2, kF3, 0)), Send(kE0)}));
#ifndef _WIN32
    EXPECT_TRUE(debug.Lines().empty()) << Joined(debug.Lines());
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardResult,
    ::testing::Values(ResultCase{"Ok", S_OK, 1}, ResultCase{"OtherSuccessCode", S_FALSE, 1},
                      ResultCase{"DeviceFailure", testkit::kCardDeviceFailure, 0},
                      ResultCase{"Fail", E_FAIL, 0}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// --- Threads and time ---

TEST_F(Sat, RunsOnTheCallingThread) {
    DWORD caller = 0;
    // Starts as zeros, so a call that never ran fails the checks below.
    uint8_t results[3] = {};
    {
        // The inner block destroys the thread object before caller and results are read. Both are
        // plain variables without a lock, so the thread must have finished its work by then.
        testkit::TkThread thread([&] {
            caller = GetCurrentThreadId();
            results[0] = rig_.instance->SetLnbPower(1);
            SatCommand lnb = Command().kind(kKindLnb).build();
            results[1] = rig_.instance->SendSatCommand(&lnb);
#ifdef _WIN32
            SatCommand diseqc = Command().message(kE0).repeat(1, 100).build();
#else
            SatCommand diseqc = Command().message(kE0).repeat(2, 100).build();
#endif
            results[2] = rig_.instance->SendSatCommand(&diseqc);
        });
    }
    // Were both ids the same, the thread checks below would prove nothing.
    ASSERT_NE(caller, GetCurrentThreadId());
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(results[2], 1);
    const std::vector<RecordedCommand> commands = rig_.card.commands();
#ifdef _WIN32
    EXPECT_EQ(commands.size(), 3u);
#else
    // One command for the power, one for the LNB record and two transmissions. On Windows the
    // message is sent once, which makes three.
    EXPECT_EQ(commands.size(), 4u);
#endif
    // Compared with the other thread's id. The calls went straight to the instance, so Power and
    // Call have not checked these commands.
    for (const RecordedCommand& command : commands) ExpectWellFormed(command, caller);
#ifndef _WIN32
    // The pause, too, is the caller's.
    const std::vector<PauseRecord> pauses = Pauses();
    // Two transmissions have one pause between them. The assertion also guards the index below.
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].threadId, caller);
#endif
}

// A real pause, where no sleep seam stands in for it.
TEST(SatRealPause, SeparatesTwoTransmissions) {
    // Uses a rig of its own and not the Sat fixture, which would replace the pause with a record.
    // The checks that the fixture's SetUp and TearDown make are therefore repeated here.
    PluginRig rig;
    ASSERT_NE(rig.instance, nullptr);
    rig.card.clearCommands();
    // Only the calling thread sends; steady_clock, since the tick count may
    // advance in coarse steps.
    std::vector<std::chrono::steady_clock::time_point> sent;
    rig.card.setHook([&sent](const RecordedCommand& command) {
        if (command.code == QORLIX_IOCTL_DISEQC_TRANSMIT)
            sent.push_back(std::chrono::steady_clock::now());
    });
    SatCommand command = SatCommandBuilder().message(kE0).repeat(2, 50).build();
    EXPECT_EQ(rig.instance->SendSatCommand(&command), 1);
    // The hook refers to the local vector, which is destroyed before the rig, so it is taken off
    // as soon as the call is done.
    rig.card.setHook(nullptr);

    const std::vector<RecordedCommand> commands = rig.card.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(Describe(commands[0]), Send(kE0));
    EXPECT_EQ(Describe(commands[1]), Send(kE1));
    ASSERT_EQ(sent.size(), 2u);
    // Allows 5 ms less than the 50 asked for, as a sleep may end slightly early by this clock.
    // There is no upper limit, since a busy machine can stretch the pause.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sent[1] - sent[0]).count(), 45);
    EXPECT_TRUE(rig.card.violations().empty()) << Joined(rig.card.violations());
}

}  // namespace
