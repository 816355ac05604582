// The cutting rules for MMI texts that fill their fields: device texts into
// host fields of 256 UTF-16 units, host answers into the device's 256-byte
// answer field, and the item count a hostile module reports.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ci/mmi_records.h"
#include "sim/text.h"

using testkit::WString;

namespace {

struct HostTextCase {
    const char* name;
    std::string device;  // the field's bytes; no NUL unless the case has one
    // Size passed to MmiHostText, which may exceed the bytes in device: Windows1252 passes 16 for
    // 7 bytes, so the conversion has to stop at the NUL.
    size_t field;
    WString host;
};

// GoogleTest finds this overload by argument type, so it must stay in the namespace of
// HostTextCase; failures then show the case name instead of raw bytes.
void PrintTo(const HostTextCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostTextCase> HostTextCases() {
    const std::string a255(255, 'A');
    return {
        {"Empty", std::string(8, '\0'), 8, WString()},
        {"Windows1252", std::string("Men\xFC \x80") + '\0', 16, testkit::utf8ToUtf16("Menü €")},
        {"EndsAtItsNul", std::string("ab\0cd", 5), 5, testkit::utf8ToUtf16("ab")},
        {"FillsASmallFieldWithoutNul", std::string(40, 'x'), 40, WString(40, 'x')},
        {"255BytesFitWithTheNul", a255 + '\0', 256, WString(255, 'A')},
        {"256BytesAreCutTo255", a255 + 'B', 256, WString(255, 'A')},
        {"AFieldLongerThanTheHostsIsCutTo255", std::string(400, '\x80'), 400,
         WString(255, static_cast<WCHAR>(0x20AC))},
    };
}

class HostText : public ::testing::TestWithParam<HostTextCase> {};

TEST_P(HostText, EndsInsideTheHostField) {
    const HostTextCase& c = GetParam();
    WCHAR host[kHostTextChars];
    // Filled with nonzero bytes, so a terminator found below must have been written by
    // MmiHostText.
    std::memset(host, 0xEE, sizeof host);
    MmiHostText(c.device.data(), c.field, host);
    const size_t length = std::char_traits<WCHAR>::length(host);
    // At most 255 units may precede the NUL in a field of 256, whatever the device field's size.
    ASSERT_LT(length, static_cast<size_t>(kHostTextChars));
    EXPECT_EQ(WString(host, length), c.host);
}

INSTANTIATE_TEST_SUITE_P(Cuts, HostText, ::testing::ValuesIn(HostTextCases()),
                         [](const ::testing::TestParamInfo<HostTextCase>& info) {
                             return info.param.name;
                         });

struct AnswerCase {
    const char* name;
    // Selects a null pointer as the answer, which a WString cannot express; an empty string would
    // still give a valid pointer.
    bool null;
    WString host;
    std::string device;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::vector<AnswerCase> AnswerCases() {
    // One character in two UTF-16 units. After 254 letters it makes 256 units, and a plain cut at
    // 255 would keep only its first half, so the whole pair is dropped and 254 bytes remain.
    const WString pair{static_cast<WCHAR>(0xD83D), static_cast<WCHAR>(0xDE00)};
    return {
        {"NullIsEmpty", true, WString(), ""},
        {"Pin", false, testkit::utf8ToUtf16("1234"), "1234"},
        {"Windows1252", false, testkit::utf8ToUtf16("€ü"), "\x80\xFC"},
        {"255Fit", false, WString(255, 'A'), std::string(255, 'A')},
        {"256AreCutTo255", false, WString(256, 'A'), std::string(255, 'A')},
        {"NeverHalfASurrogatePair", false, WString(254, 'A') + pair, std::string(254, 'A')},
    };
}

class DeviceAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DeviceAnswer, FitsTheAnswerFieldWithItsNul) {
    const AnswerCase& c = GetParam();
    MmiObject answer;
    std::memset(&answer, 0xEE, sizeof answer);
    MmiAnswerRecord(-1, c.null ? nullptr : c.host.c_str(), answer);
    // Asserted before AnswerText is read as a C string, because that read runs on to the first
    // NUL.
    ASSERT_EQ(answer.AnswerText[kMmiAnswerBytes - 1], '\0');
    EXPECT_EQ(std::string(answer.AnswerText), c.device);
    // The length leaves out the terminator: 256 letters are cut to 255, and 255 is what is
    // recorded.
    EXPECT_EQ(answer.AnswerLength, c.device.size());
    EXPECT_EQ(answer.Type, kMmiAnswerEnquiry);
    // The rest of the field is zero, not what was there before.
    for (size_t i = c.device.size(); i < static_cast<size_t>(kMmiAnswerBytes); ++i) {
        ASSERT_EQ(answer.AnswerText[i], '\0') << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, DeviceAnswer, ::testing::ValuesIn(AnswerCases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                             return info.param.name;
                         });

TEST(MmiItemCount, AHostileCountGivesZeroToNine) {
    // Both sides of each limit are tried (-1 and 0, 9 and 10), plus the extremes of int32_t.
    // Negative counts become 0 rather than turning into large unsigned ones, and larger counts
    // stop at 9.
    const std::pair<int32_t, int32_t> cases[] = {{INT_MIN, 0}, {-1, 0}, {0, 0},
                                                 {9, 9},       {10, 9}, {INT_MAX, 9}};
    for (const auto& [device, host] : cases) {
        EXPECT_EQ(MmiHostItemCount(device), host) << device;
    }
}

}  // namespace
