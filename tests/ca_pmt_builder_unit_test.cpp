// BuildCaPmt: the reference example and its two
// variants byte for byte, a table of edge cases, every length the builder
// reads corrupted in turn, and the caller's capacity.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ci/ca_pmt_builder.h"
#include "testkit/reference_pmt.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor: tag, length, body.
Bytes Desc(uint8_t tag, const Bytes& body) {
    Bytes d{tag, static_cast<uint8_t>(body.size())};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// A descriptor of `size` bytes in all (tag and length byte included), its
// body counting up from `seed`.
Bytes Sized(uint8_t tag, int size, uint8_t seed = 0x40) {
    Bytes body;
    for (int i = 0; i < size - 2; ++i) body.push_back(static_cast<uint8_t>(seed + i));
    return Desc(tag, body);
}
Bytes Ca(int size, uint8_t seed = 0x40) { return Sized(0x09, size, seed); }
const Bytes kLanguage = Desc(0x0A, {0x65, 0x6E, 0x67, 0x00});

// A stream entry; pidReserved and eslReserved are the reserved bits above the
// PID and above ES_info_length as they stand in the section.
Bytes Entry(uint8_t type, int pid, const Bytes& es, uint8_t pidReserved = 0xE0,
            uint8_t eslReserved = 0xF0) {
    Bytes e{type, static_cast<uint8_t>(pidReserved | ((pid >> 8) & 0x1F)),
            static_cast<uint8_t>(pid & 0xFF),
            static_cast<uint8_t>(eslReserved | ((es.size() >> 8) & 0x0F)),
            static_cast<uint8_t>(es.size() & 0xFF)};
    e.insert(e.end(), es.begin(), es.end());
    return e;
}

struct Program {
    int number = 0x0012;
    uint8_t version = 0xC7;
    uint8_t sectionNumber = 0;
    uint8_t lastSectionNumber = 0;
    Bytes descriptors;
    Bytes entries;  // concatenated Entry()s
    Bytes crc{0xA0, 0x43, 0x5D, 0x4C};
};

// The builder's input: the section from program_number on, CRC included.
Bytes Input(const Program& p) {
    Bytes in{static_cast<uint8_t>(p.number >> 8),
             static_cast<uint8_t>(p.number),
             p.version,
             p.sectionNumber,
             p.lastSectionNumber,
             0xE1,
             0x01,
             static_cast<uint8_t>(0xF0 | ((p.descriptors.size() >> 8) & 0x0F)),
             static_cast<uint8_t>(p.descriptors.size() & 0xFF)};
    in.insert(in.end(), p.descriptors.begin(), p.descriptors.end());
    in.insert(in.end(), p.entries.begin(), p.entries.end());
    in.insert(in.end(), p.crc.begin(), p.crc.end());
    return in;
}

// The program part of an object: 03, program_number, version byte, then
// program_info_length and the CA descriptors.
Bytes Head(const Program& p, const Bytes& ca) {
    Bytes out{0x03, static_cast<uint8_t>(p.number >> 8), static_cast<uint8_t>(p.number), p.version};
    if (ca.empty()) return Cat({out, {0xF0, 0x00}});
    const size_t n = ca.size() + 1;
    return Cat({out, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01}, ca});
}

// A stream part: its 3 bytes as in the section, ES_info_length, 01 and the CA
// descriptors.
Bytes Part(uint8_t type, int pid, const Bytes& ca, uint8_t pidReserved = 0xE0) {
    Bytes out{type, static_cast<uint8_t>(pidReserved | ((pid >> 8) & 0x1F)),
              static_cast<uint8_t>(pid & 0xFF)};
    if (ca.empty()) return Cat({out, {0x00, 0x00}});
    const size_t n = ca.size() + 1;
    return Cat({out, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01}, ca});
}

constexpr uint8_t kGuard = 0xCC;
constexpr int32_t kWhole = INT32_MIN;  // as length: the input's size
constexpr int kSlack = 64;

struct Result {
    bool ok = false;
    int32_t length = -1;
    Bytes object;             // the first `length` bytes when ok
    bool guardIntact = true;  // nothing written at or past the capacity
};

Result Build(const Bytes& in, int32_t first, int32_t second, int32_t capacity = kCaPmtBufferSize,
             int32_t lengthArg = kWhole) {
    // The section in a buffer of exactly its declared length, so that a
    // sanitizer build catches any read past it.
    if (lengthArg == kWhole) lengthArg = static_cast<int32_t>(in.size());
    const Bytes section = lengthArg >= 0 && size_t(lengthArg) < in.size()
                              ? Bytes(in.begin(), in.begin() + lengthArg)
                              : in;
    Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0) + kSlack, kGuard);
    Result r;
    r.ok = BuildCaPmt(section.data(), lengthArg, first, second, buffer.data(), &r.length, capacity);
    for (size_t i = static_cast<size_t>(capacity > 0 ? capacity : 0); i < buffer.size(); ++i) {
        if (buffer[i] != kGuard) r.guardIntact = false;
    }
    if (r.ok && r.length >= 0 && r.length <= capacity) {
        r.object.assign(buffer.begin(), buffer.begin() + r.length);
    }
    return r;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char tmp[4];
    for (uint8_t x : b) {
        snprintf(tmp, sizeof tmp, "%02X ", x);
        s += tmp;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The reference example: a 49-byte section, the builder fed bytes 3 to 48.

const Bytes& kExampleSection = testkit::kReferencePmt;

Bytes ExampleInput() { return Bytes(kExampleSection.begin() + 3, kExampleSection.end()); }

const Bytes& kExampleObject = testkit::kReferenceCaPmt;

TEST(CaPmtBuilderExample, SectionIs49BytesAndMatchesTheHelper) {
    ASSERT_EQ(kExampleSection.size(), 49u);
    Program p;
    p.descriptors = Desc(0x09, {0x12, 0x34, 0xE2, 0x00});
    p.entries = Cat({Entry(0x02, 0x101, Desc(0x09, {0x12, 0x34, 0xE2, 0x01})),
                     Entry(0x04, 0x102, kLanguage), Entry(0x06, 0x103, {})});
    EXPECT_EQ(Input(p), ExampleInput());
}

TEST(CaPmtBuilderExample, TwoTakenStreamsGive30Bytes) {
    Bytes buffer(kCaPmtBufferSize, kGuard);
    int32_t length = -1;
    ASSERT_TRUE(BuildCaPmt(kExampleSection.data() + 3, 46, 0x101, 0x102, buffer.data(), &length));
    ASSERT_EQ(length, 30);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 30), kExampleObject);
}

TEST(CaPmtBuilderExample, DefaultCapacityIsTheInstanceBuffer) {
    // Also with the capacity given: same object.
    Result r = Build(ExampleInput(), 0x101, 0x102);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.object, kExampleObject);
}

TEST(CaPmtBuilderExample, StreamWithoutDescriptorsGives18Bytes) {
    Result r = Build(ExampleInput(), 0x103, 0x104);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.length, 18);
    EXPECT_EQ(r.object, Cat({Bytes(kExampleObject.begin(), kExampleObject.begin() + 13),
                             {0x06, 0xE1, 0x03, 0x00, 0x00}}));
}

TEST(CaPmtBuilderExample, NoEntryCarriesEitherPidGives13Bytes) {
    Result r = Build(ExampleInput(), 0x104, 0x105);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.length, 13);
    EXPECT_EQ(r.object, Bytes(kExampleObject.begin(), kExampleObject.begin() + 13));
}

// ---------------------------------------------------------------------------
// Edge cases: input, PIDs, expected object.

struct EdgeCase {
    std::string name;
    Bytes input;
    int32_t first;
    int32_t second;
    Bytes expected;
    std::vector<std::pair<size_t, uint8_t>> literal = {};  // object bytes spelt out
};

std::vector<EdgeCase> EdgeCases() {
    std::vector<EdgeCase> cases;
    const Bytes caA = Desc(0x09, {0x12, 0x34, 0xE2, 0x00});
    const Bytes caB = Desc(0x09, {0x05, 0x00, 0xE3, 0x00, 0xAA, 0xBB});  // 8 bytes
    const Bytes ca6 = Desc(0x09, {0x06, 0x04, 0xE4, 0x00});              // 6 bytes

    {
        Program p;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, {})});
        cases.push_back({"ProgramInfoLength0",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA), Part(0x04, 0x102, {})}),
                         {{4, 0xF0}, {5, 0x00}, {6, 0x02}, {7, 0xE1}, {8, 0x01}}});
    }
    {
        Program p;
        p.descriptors = Cat({kLanguage, Desc(0x05, {'C', 'U', 'E', 'I'}), Desc(0x52, {0x01})});
        p.entries = Entry(0x02, 0x101, caA);
        cases.push_back({"NoCaDescriptorAtProgramLevel", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        Program p;
        p.descriptors = Ca(255);
        p.entries = Entry(0x02, 0x101, {});
        cases.push_back({"ProgramCaExactly255Bytes",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, p.descriptors), Part(0x02, 0x101, {})}),
                         {{4, 0x01}, {5, 0x00}, {6, 0x01}, {7, 0x09}, {8, 253}, {262, 0x02}}});
    }
    {
        Program p;
        p.descriptors = Cat({Ca(100, 0x10), kLanguage, Ca(155, 0x80)});
        p.entries = Entry(0x02, 0x101, {});
        cases.push_back(
            {"ProgramCa255BytesInTwoAroundAnother", Input(p), 0x101, 0x102,
             Cat({Head(p, Cat({Ca(100, 0x10), Ca(155, 0x80)})), Part(0x02, 0x101, {})})});
    }
    {
        Program p;
        p.descriptors = Ca(256);
        p.entries = Entry(0x02, 0x101, caA);
        cases.push_back({"ProgramCa256BytesCarriesNone",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)}),
                         {{4, 0xF0}, {5, 0x00}, {6, 0x02}}});
    }
    {
        Program p;
        p.descriptors = Cat({Ca(200, 0x10), Ca(56, 0x90), kLanguage});
        p.entries = Entry(0x02, 0x101, caA);
        cases.push_back({"ProgramCa256BytesInTwoCarriesNone", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        Program p;
        p.descriptors = Cat({Ca(200, 0x10), Ca(200, 0x90), Ca(200, 0x20), Ca(6, 0x30)});
        p.entries = Entry(0x02, 0x101, caA);
        cases.push_back({"ProgramCaFarAbove255CarriesNone", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        Program p;
        p.descriptors = Cat({kLanguage, caA, Desc(0x0E, {0xC0, 0x00, 0x10}), ca6, Desc(0x09, {})});
        p.entries = Entry(0x02, 0x101, {});
        cases.push_back({"MixedProgramDescriptorsOnlyCaCopied",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, Cat({caA, ca6, Desc(0x09, {})})), Part(0x02, 0x101, {})}),
                         {{4, 0x00}, {5, 6 + 6 + 2 + 1}, {6, 0x01}, {7, 0x09}}});
    }
    {
        Program p;
        p.descriptors = caA;
        p.entries =
            Cat({Entry(0x02, 0x101, {}), Entry(0x04, 0x102, Cat({kLanguage, Sized(0x52, 3)}))});
        cases.push_back({"TakenStreamsWithoutCaDescriptors", Input(p), 0x101, 0x102,
                         Cat({Head(p, caA), Part(0x02, 0x101, {}), Part(0x04, 0x102, {})})});
    }
    {
        Program p;
        p.entries = Entry(0x02, 0x101, Cat({ca6, kLanguage, caB}));
        cases.push_back({"TwoCaDescriptorsOnOneStream",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, Cat({ca6, caB}))}),
                         {{4, 0xF0},
                          {5, 0x00},
                          {9, 0x00},
                          {10, 0x0F},
                          {11, 0x01},
                          {12, 0x09},
                          {13, 4},
                          {18, 0x09},
                          {19, 6}}});
    }
    {
        Program p;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, ca6)});
        cases.push_back({"EqualPidsOnePartPerEntry", Input(p), 0x101, 0x101,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        Program p;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, {}), Entry(0x03, 0x101, ca6)});
        cases.push_back({"RepeatedPidTwoPartsInSectionOrder", Input(p), 0x101, 0x777,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA), Part(0x03, 0x101, ca6)})});
    }
    {
        Program p;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, ca6)});
        cases.push_back({"PartsInSectionOrderNotPidOrder", Input(p), 0x102, 0x101,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA), Part(0x04, 0x102, ca6)})});
    }
    {
        Program p;
        p.descriptors = Cat({caA, kLanguage});
        cases.push_back({"ProgramInfoReachesTheCrcNoEntry", Input(p), 0x101, 0x102, Head(p, caA)});
    }
    {
        Program p;
        cases.push_back({"MinimalSection13Bytes", Input(p), 0x101, 0x102, Head(p, {})});
    }
    {
        Program p;
        p.descriptors = caA;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, {})});
        cases.push_back({"NoEntryCarriesEitherPid", Input(p), 0x201, 0x202, Head(p, caA)});
    }
    {
        // A CRC that would look like a stream entry or a CA descriptor.
        Program p;
        p.entries = Entry(0x02, 0x101, caA);
        p.crc = {0x09, 0x02, 0x01, 0x01};
        cases.push_back({"CrcLookingLikeData", Input(p), 0x101, 0x0902,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        Program p;
        p.version = 0xC6;  // current_next_indicator 0, version 3
        p.sectionNumber = 0x05;
        p.lastSectionNumber = 0x07;
        p.entries = Entry(0x02, 0x101, caA);
        cases.push_back({"CurrentNextIndicator0",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)}),
                         {{3, 0xC6}}});
    }
    {
        Program p;
        p.version = 0x3F;  // reserved bits 00: copied as they stand
        p.entries = Entry(0x02, 0x101, caA, /*pidReserved=*/0x00, /*eslReserved=*/0x00);
        cases.push_back({"ReservedBitsOfInputCopiedUnchanged", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA, 0x00)})});
    }
    {
        Program p;
        p.entries = Entry(0x02, 0x101, caA, 0x40, 0xF0);
        cases.push_back({"OddReservedBitsAbovePid", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA, 0x40)})});
    }
    {
        Program p;
        p.entries =
            Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x1FFF, {}), Entry(0x06, 0x0000, {})});
        cases.push_back(
            {"PidsOutsideRangeMatchNothing_LowBitsEqual", Input(p), 0x2101, 0x10101, Head(p, {})});
        cases.push_back(
            {"PidsOutsideRangeMatchNothing_Negative", Input(p), -1, -8191, Head(p, {})});
        cases.push_back(
            {"PidsOutsideRangeMatchNothing_8192", Input(p), 8192, 0x7FFFFFFF, Head(p, {})});
        cases.push_back({"PidRangeEnds0And8191", Input(p), 8191, 0,
                         Cat({Head(p, {}), Part(0x04, 0x1FFF, {}), Part(0x06, 0x0000, {})})});
        cases.push_back({"PidsOutsideRangeMatchNothing_NegativeLowBitsEqual", Input(p),
                         static_cast<int32_t>(0xFFFF0101u), static_cast<int32_t>(0x80001FFFu),
                         Head(p, {})});
        cases.push_back({"OneInRangeOneOutside", Input(p), -1, 0x101,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        // ES_info_length exactly up to the CRC, and a CA descriptor of length 0.
        Program p;
        p.entries = Cat({Entry(0x02, 0x101, Cat({Desc(0x09, {}), Ca(255)}))});
        cases.push_back({"StreamLoopEndsAtTheCrc", Input(p), 0x101, 0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, Cat({Desc(0x09, {}), Ca(255)}))})});
    }
    {
        // Descriptor loops of untaken streams are not read, so a broken one
        // there does not matter (the entry's own lengths are still checked).
        Program p;
        Bytes broken = kLanguage;
        broken[1] = 0x20;
        p.entries = Cat({Entry(0x02, 0x101, caA), Entry(0x04, 0x102, broken)});
        cases.push_back({"BrokenLoopOfUntakenStreamNotRead", Input(p), 0x101, 0x103,
                         Cat({Head(p, {}), Part(0x02, 0x101, caA)})});
    }
    {
        // A stream whose CA descriptors fill 4094 bytes: ES_info_length 0x0FFF,
        // the most the field holds (only inputs longer than a PMT can be).
        Program p;
        Bytes es;
        for (int i = 0; i < 16; ++i) es = Cat({es, Ca(255, uint8_t(i))});
        es = Cat({es, Ca(14)});
        p.entries = Entry(0x02, 0x101, es);  // 4094 bytes
        cases.push_back({"LongInputEsInfoLength0FFF",
                         Input(p),
                         0x101,
                         0x102,
                         Cat({Head(p, {}), Part(0x02, 0x101, es)}),
                         {{9, 0x0F}, {10, 0xFF}}});
    }
    return cases;
}

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class CaPmtBuilderEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CaPmtBuilderEdge, BuildsTheExpectedObject) {
    const EdgeCase& c = GetParam();
    Result r = Build(c.input, c.first, c.second);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.guardIntact);
    ASSERT_EQ(r.length, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(r.object, c.expected)
        << "got      " << Hex(r.object) << "\nexpected " << Hex(c.expected);
    for (auto [at, value] : c.literal) {
        ASSERT_LT(at, r.object.size());
        EXPECT_EQ(r.object[at], value) << "object byte " << at;
    }
    // The size bound: section bytes plus one per taken stream (at most one
    // per 5 bytes), and the object fits its exact size.
    const int32_t size = static_cast<int32_t>(c.input.size());
    EXPECT_LE(r.length, size + size / 5);
    Result exact = Build(c.input, c.first, c.second, r.length);
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.object, c.expected);
    EXPECT_TRUE(exact.guardIntact);
    // The CRC is never read: other CRC bytes, same object.
    Bytes otherCrc = c.input;
    for (size_t i = otherCrc.size() - 4; i < otherCrc.size(); ++i) otherCrc[i] ^= 0x5A;
    Result again = Build(otherCrc, c.first, c.second);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.object, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CaPmtBuilderEdge, ::testing::ValuesIn(EdgeCases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return info.param.name;
                         });

TEST(CaPmtBuilder, CrcBytesNeverCopied) {
    Bytes a = ExampleInput();
    Bytes b = a;
    b[42] = 0x09;
    b[43] = 0x02;
    b[44] = 0xE1;
    b[45] = 0x03;
    Result ra = Build(a, 0x101, 0x102);
    Result rb = Build(b, 0x101, 0x102);
    ASSERT_TRUE(ra.ok);
    ASSERT_TRUE(rb.ok);
    EXPECT_EQ(ra.object, rb.object);
}

TEST(CaPmtBuilder, ObjectLengthCountsFromZeroOnEveryCall) {
    Bytes buffer(kCaPmtBufferSize);
    int32_t length = 12345;
    const Bytes in = ExampleInput();
    ASSERT_TRUE(BuildCaPmt(in.data(), int32_t(in.size()), 0x104, 0x105, buffer.data(), &length));
    EXPECT_EQ(length, 13);
    ASSERT_TRUE(BuildCaPmt(in.data(), int32_t(in.size()), 0x101, 0x102, buffer.data(), &length));
    EXPECT_EQ(length, 30);
}

// ---------------------------------------------------------------------------
// Malformed sections: each length the builder reads, corrupted in turn. The
// builder refuses: false, objectLength 0, nothing written past the capacity.

struct Malformed {
    std::string name;
    Bytes input;
    int32_t lengthArg;  // kWhole: the input's size
    int32_t first;
    int32_t second;
};

std::vector<Malformed> MalformedCases() {
    std::vector<Malformed> cases;
    const Bytes ex = ExampleInput();  // offsets from program_number
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        Bytes b = ex;
        for (auto [at, v] : changes) b[at] = v;
        return b;
    };

    // The section's own length: shorter than 9 fixed bytes + CRC.
    for (int n : {-1000, -1, 0, 1, 4, 8, 9, 12}) {
        Bytes in(static_cast<size_t>(n > 0 ? n : 0), 0x00);
        cases.push_back({"TooShort_" + std::to_string(n < 0 ? -n : n) + (n < 0 ? "neg" : ""),
                         in.empty() ? ex : in, n, 0x101, 0x102});
    }
    // program_info_length (input bytes 7-8): one past the CRC's start, far past.
    cases.push_back(
        {"ProgramInfoLengthOnePastCrc", with({{7, 0xF0}, {8, 42 - 9 + 1}}), kWhole, 0x101, 0x102});
    cases.push_back(
        {"ProgramInfoLengthIntoCrcEnd", with({{7, 0xF0}, {8, 46 - 9}}), kWhole, 0x101, 0x102});
    cases.push_back({"ProgramInfoLengthFFF", with({{7, 0xFF}, {8, 0xFF}}), kWhole, 0x101, 0x102});
    // Program-level descriptor length (input byte 10): past program info only,
    // and past the CRC.
    cases.push_back({"ProgramDescriptorPastItsLoop", with({{10, 0x05}}), kWhole, 0x101, 0x102});
    cases.push_back({"ProgramDescriptorPastCrc", with({{10, 0xFF}}), kWhole, 0x101, 0x102});
    {
        Program p;
        p.descriptors = Cat({Desc(0x09, {0x12, 0x34, 0xE2, 0x00}), {0x0A}});
        p.entries = Entry(0x02, 0x101, {});
        cases.push_back({"ProgramLoopEndsInATagByte", Input(p), kWhole, 0x101, 0x102});
    }
    // ES_info_length of each entry (input bytes 18-19, 29-30, 40-41).
    cases.push_back({"EsInfoLength1PastCrc", with({{19, 0xFF}}), kWhole, 0x101, 0x102});
    cases.push_back({"EsInfoLength1Max", with({{18, 0xFF}, {19, 0xFF}}), kWhole, 0x101, 0x102});
    cases.push_back({"EsInfoLength2PastCrc", with({{30, 13}}), kWhole, 0x101, 0x102});
    cases.push_back({"EsInfoLength3OnePastCrc", with({{41, 0x01}}), kWhole, 0x101, 0x102});
    // Entries after the last taken one are checked too, whatever the PIDs.
    cases.push_back({"EsInfoLength3PastCrcNothingTaken", with({{41, 0x01}}), kWhole, 0x201, 0x202});
    // A descriptor in a taken stream (length bytes 21, 32): past its loop,
    // past the CRC; a CA descriptor and a skipped one alike.
    cases.push_back({"StreamDescriptorPastItsLoop", with({{21, 0x05}}), kWhole, 0x101, 0x102});
    cases.push_back({"StreamDescriptorPastCrc", with({{21, 0xF0}}), kWhole, 0x101, 0x102});
    cases.push_back({"NonCaStreamDescriptorPastItsLoop", with({{32, 0x05}}), kWhole, 0x101, 0x102});
    // A stream loop that ends with a tag byte and no length byte.
    {
        Program p;
        p.entries = Entry(0x02, 0x101, Cat({Desc(0x09, {0x12, 0x34, 0xE2, 0x01}), {0x52}}));
        cases.push_back({"StreamLoopEndsInATagByte", Input(p), kWhole, 0x101, 0x102});
    }
    // A cut entry header: 1 to 4 bytes before the CRC.
    for (int extra = 1; extra <= 4; ++extra) {
        Bytes b(ex.begin(), ex.end() - 4);
        for (int i = 0; i < extra; ++i) b.push_back(0xE1);
        b.insert(b.end(), {0xA0, 0x43, 0x5D, 0x4C});
        cases.push_back({"CutEntryHeader" + std::to_string(extra), b, kWhole, 0x101, 0x102});
    }
    // The declared length cut into the last entry: its loop then ends past the
    // new CRC start.
    cases.push_back({"LengthCutsTheLastEntry", ex, 45, 0x101, 0x102});
    cases.push_back({"LengthCutsTheFirstEntry", ex, 25, 0x101, 0x102});
    cases.push_back({"LengthCutsTheProgramInfo", ex, 18, 0x101, 0x102});
    // A stream whose CA descriptors fill 4095 bytes: ES_info_length 4096
    // cannot be written in 12 bits.
    {
        Program p;
        Bytes es;
        for (int i = 0; i < 16; ++i) es = Cat({es, Ca(255, uint8_t(i))});
        es = Cat({es, Ca(15)});
        p.entries = Entry(0x02, 0x101, es);
        cases.push_back({"EsInfoLength4096", Input(p), kWhole, 0x101, 0x102});
    }
    return cases;
}

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class CaPmtBuilderMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(CaPmtBuilderMalformed, Refuses) {
    const Malformed& c = GetParam();
    // The builder may only read [0, length - 4): give it exactly those bytes
    // plus the CRC and no more, so a sanitizer build catches any read beyond.
    Result r = Build(c.input, c.first, c.second, kCaPmtBufferSize, c.lengthArg);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.guardIntact);
}

INSTANTIATE_TEST_SUITE_P(Table, CaPmtBuilderMalformed, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<Malformed>& info) {
                             return info.param.name;
                         });

TEST(CaPmtBuilder, EveryShorterLengthOfTheExampleIsRefusedOrWithinBounds) {
    // Declared lengths cut anywhere: never a read past the new CRC start
    // (checked by the sanitizer builds on an input of exactly that length),
    // and a true result only where the walk still lands on the CRC.
    const Bytes ex = ExampleInput();
    for (int32_t n = 0; n <= 46; ++n) {
        SCOPED_TRACE(n);
        Bytes cut(ex.begin(), ex.begin() + n);
        Result r = Build(cut, 0x101, 0x102);
        EXPECT_TRUE(r.guardIntact);
        const bool landsOnCrc = n == 13 + 6 || n == 13 + 6 + 11 || n == 13 + 6 + 22 || n == 46;
        EXPECT_EQ(r.ok, landsOnCrc);
        if (!r.ok) {
            EXPECT_EQ(r.length, 0);
        }
    }
}

TEST(CaPmtBuilder, NullPointersAreRefused) {
    const Bytes in = ExampleInput();
    Bytes buffer(64);
    int32_t length = 99;
    EXPECT_FALSE(BuildCaPmt(nullptr, 46, 0x101, 0x102, buffer.data(), &length));
    EXPECT_EQ(length, 0);
    length = 99;
    EXPECT_FALSE(BuildCaPmt(in.data(), 46, 0x101, 0x102, nullptr, &length));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(BuildCaPmt(in.data(), 46, 0x101, 0x102, buffer.data(), nullptr, 64));
}

// ---------------------------------------------------------------------------
// Capacity.

TEST(CaPmtBuilderCapacity, EveryCapacityBelowTheObjectIsRefusedWithoutWritingPastIt) {
    const Bytes in = ExampleInput();
    for (int32_t cap = -5; cap < 30; ++cap) {
        SCOPED_TRACE(cap);
        Result r = Build(in, 0x101, 0x102, cap);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.length, 0);
        EXPECT_TRUE(r.guardIntact);
    }
    Result r = Build(in, 0x101, 0x102, 30);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.object, kExampleObject);
    EXPECT_TRUE(r.guardIntact);
}

TEST(CaPmtBuilderCapacity, ProgramCaOver255NeedsNoRoomForThem) {
    // 256 bytes of program CA descriptors are not carried, so an object of
    // 6 + 5 bytes fits 11 bytes, although the descriptors alone would not.
    Program p;
    p.descriptors = Cat({Ca(200), Ca(56)});
    p.entries = Entry(0x02, 0x101, {});
    const Bytes expected = Cat({Head(p, {}), Part(0x02, 0x101, {})});
    for (int32_t cap = 6; cap < 11; ++cap) {
        SCOPED_TRACE(cap);
        Result r = Build(Input(p), 0x101, 0x102, cap);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.guardIntact);
    }
    Result r = Build(Input(p), 0x101, 0x102, 11);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.object, expected);
    EXPECT_TRUE(r.guardIntact);
}

TEST(CaPmtBuilderCapacity, ProgramCaOf255NeedsItsRoom) {
    Program p;
    p.descriptors = Ca(255);
    const Bytes expected = Head(p, p.descriptors);
    ASSERT_EQ(expected.size(), 262u);
    Result small = Build(Input(p), 0x101, 0x102, 261);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.length, 0);
    EXPECT_TRUE(small.guardIntact);
    Result r = Build(Input(p), 0x101, 0x102, 262);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.object, expected);
}

TEST(CaPmtBuilder, ManyTakenEntriesAmongOthersAllInSectionOrder) {
    // More taken entries than the builder notes on its first walk (64), with
    // untaken ones between them and after the last: every taken one gives its
    // part, in section order.
    for (int takenWanted : {63, 64, 65, 66, 100}) {
        SCOPED_TRACE(takenWanted);
        Program p;
        Bytes expected;
        int taken = 0;
        for (int i = 0; taken < takenWanted; ++i) {
            const int pid = i % 3 == 2 ? 0x200 + i : (i % 2 ? 0x101 : 0x102);
            const Bytes es = i % 4 == 0 ? Bytes{} : Cat({kLanguage, Ca(6, uint8_t(i))});
            p.entries = Cat({p.entries, Entry(uint8_t(i), pid, es)});
            if (pid < 0x200) {
                expected = Cat(
                    {expected, Part(uint8_t(i), pid, i % 4 == 0 ? Bytes{} : Ca(6, uint8_t(i)))});
                ++taken;
            }
        }
        p.entries = Cat({p.entries, Entry(0x06, 0x300, Ca(6)), Entry(0x06, 0x301, {})});
        expected = Cat({Head(p, {}), expected});
        Result r = Build(Input(p), 0x101, 0x102);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.object, expected);
        // And one byte short of room, whichever part that falls in.
        Result small = Build(Input(p), 0x101, 0x102, static_cast<int32_t>(expected.size()) - 1);
        EXPECT_FALSE(small.ok);
        EXPECT_EQ(small.length, 0);
        EXPECT_TRUE(small.guardIntact);
    }
}

TEST(CaPmtBuilder, BrokenLoopInATakenEntryPastTheFirst64IsRefused) {
    Program p;
    for (int i = 0; i < 70; ++i) p.entries = Cat({p.entries, Entry(0x02, 0x101, Ca(6))});
    Bytes bad = Ca(6);
    bad[1] = 5;  // one past its loop
    p.entries = Cat({p.entries, Entry(0x02, 0x101, bad), Entry(0x02, 0x103, {})});
    Result r = Build(Input(p), 0x101, 0x102);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.length, 0);
    // Not taken, it is not read.
    Result other = Build(Input(p), 0x103, 0x102);
    EXPECT_TRUE(other.ok);
    EXPECT_EQ(other.length, 6 + 5);
}

TEST(CaPmtBuilderCapacity, RepeatedPartsOfAMaximalSectionFitTheInstanceBuffer) {
    // A section of the largest size, every entry taken: still far below the
    // 20,000-byte buffer, and within the size bound.
    Program p;
    Bytes entries;
    int taken = 0;
    while (9 + entries.size() + 11 + 4 <= 1021) {
        entries = Cat({entries, Entry(0x02, 0x101, Ca(6))});
        ++taken;
    }
    p.entries = entries;
    const Bytes in = Input(p);
    Result r = Build(in, 0x101, 0x101);
    ASSERT_TRUE(r.ok);
    EXPECT_LE(r.length, static_cast<int32_t>(in.size()) + taken);
    EXPECT_EQ(r.length, 6 + taken * 12);
}

}  // namespace
