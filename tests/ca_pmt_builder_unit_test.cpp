// BuildCaPmt: the reference example and its two
// variants byte for byte, a table of edge cases and one of objects whose
// size matters (testkit/ca_pmt_cases.h, also the fuzzer's seeds), every
// length the builder reads corrupted in turn, and the caller's capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ci/ca_pmt_builder.h"
#include "sim/text.h"
#include "testkit/ca_pmt_cases.h"
#include "testkit/reference_pmt.h"

// Failures name the case rather than dump its bytes.
namespace testkit {
void PrintTo(const CaPmtCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CaPmtRefusal& c, std::ostream* os) { *os << c.name; }
}  // namespace testkit

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xCC;
constexpr int kSlack = 64;

struct Result {
    bool ok = false;
    int32_t length = -1;
    Bytes object;             // the first `length` bytes when ok
    bool guardIntact = true;  // nothing written past the object (ok) or the capacity
};

Result Build(const Bytes& in, int32_t first, int32_t second, int32_t capacity = kCaPmtBufferSize,
             int32_t lengthArg = testkit::kWholeInput) {
    // The section in a buffer of exactly its declared length, so that a
    // sanitizer build catches any read past it.
    if (lengthArg == testkit::kWholeInput) lengthArg = static_cast<int32_t>(in.size());
    const Bytes section = lengthArg >= 0 && size_t(lengthArg) < in.size()
                              ? Bytes(in.begin(), in.begin() + lengthArg)
                              : in;
    Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0) + kSlack, kGuard);
    Result r;
    r.ok = BuildCaPmt(section.data(), lengthArg, first, second, buffer.data(), &r.length, capacity);
    const int32_t written = r.ok ? std::min(r.length, capacity) : capacity;
    for (size_t i = static_cast<size_t>(written > 0 ? written : 0); i < buffer.size(); ++i) {
        if (buffer[i] != kGuard) r.guardIntact = false;
    }
    if (r.ok && r.length >= 0 && r.length <= capacity) {
        r.object.assign(buffer.begin(), buffer.begin() + r.length);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The reference example: a 49-byte section, the builder fed bytes 3 to 48.

const Bytes& kExampleSection = testkit::kReferencePmt;

Bytes ExampleInput() { return Bytes(kExampleSection.begin() + 3, kExampleSection.end()); }

const Bytes& kExampleObject = testkit::kReferenceCaPmt;

TEST(CaPmtBuilderExample, SectionIs49BytesAndMatchesTheWriter) {
    ASSERT_EQ(kExampleSection.size(), 49u);
    EXPECT_EQ(testkit::caPmtExampleSection(), kExampleSection);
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
    Bytes expected(kExampleObject.begin(), kExampleObject.begin() + 13);
    expected.insert(expected.end(), {0x06, 0xE1, 0x03, 0x00, 0x00});
    EXPECT_EQ(r.object, expected);
}

TEST(CaPmtBuilderExample, NoEntryCarriesEitherPidGives13Bytes) {
    Result r = Build(ExampleInput(), 0x104, 0x105);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.length, 13);
    EXPECT_EQ(r.object, Bytes(kExampleObject.begin(), kExampleObject.begin() + 13));
}

// ---------------------------------------------------------------------------
// Objects: input, PIDs, expected object.

class CaPmtBuilderObject : public ::testing::TestWithParam<testkit::CaPmtCase> {};

TEST_P(CaPmtBuilderObject, BuildsTheExpectedObject) {
    const testkit::CaPmtCase& c = GetParam();
    Result r = Build(c.input, c.first, c.second);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.guardIntact);
    ASSERT_EQ(r.length, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(r.object, c.expected) << "got      " << testkit::hexDump(r.object) << "\nexpected "
                                    << testkit::hexDump(c.expected);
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
    // Any less room is refused, with nothing written past it.
    for (int32_t cap = c.refusedFrom.value_or(r.length - 1); cap < r.length; ++cap) {
        SCOPED_TRACE(cap);
        Result small = Build(c.input, c.first, c.second, cap);
        EXPECT_FALSE(small.ok);
        EXPECT_EQ(small.length, 0);
        EXPECT_TRUE(small.guardIntact);
    }
}

std::string CaseName(const ::testing::TestParamInfo<testkit::CaPmtCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Edge, CaPmtBuilderObject, ::testing::ValuesIn(testkit::caPmtObjectCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Capacity, CaPmtBuilderObject,
                         ::testing::ValuesIn(testkit::caPmtCapacityCases()), CaseName);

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

class CaPmtBuilderMalformed : public ::testing::TestWithParam<testkit::CaPmtRefusal> {};

TEST_P(CaPmtBuilderMalformed, Refuses) {
    const testkit::CaPmtRefusal& c = GetParam();
    // The builder may only read [0, length - 4): give it exactly those bytes
    // plus the CRC and no more, so a sanitizer build catches any read beyond.
    Result r = Build(c.input, c.first, c.second, kCaPmtBufferSize, c.length);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.guardIntact);
}

INSTANTIATE_TEST_SUITE_P(Table, CaPmtBuilderMalformed,
                         ::testing::ValuesIn(testkit::caPmtRefusals()),
                         [](const ::testing::TestParamInfo<testkit::CaPmtRefusal>& info) {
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

}  // namespace
