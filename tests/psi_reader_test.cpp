// The one PSI reader: big-endian fields, a sticky error on any read past the
// end, sub-buffers for loops, and the descriptor iterator, with one byte of
// a loop corrupted at a time; and its writer, read back through it.
#include "psi/psi_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "psi/psi_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PsiReader, FieldsAndASubBufferThenAStickyError) {
    const Bytes bytes = {0x02, 0xB0, 0x1D, 0xE1, 0x00, 0xF0, 0x03, 0x09, 0x01, 0xAA, 0x55};
    psi::Reader r(bytes);
    EXPECT_EQ(r.U8(), 0x02);
    EXPECT_EQ(r.Length12(), 0x01D);
    EXPECT_EQ(r.Pid(), 0x0100);
    psi::Reader loop = r.Sub(r.Length12());
    EXPECT_EQ(loop.Left(), 3u);
    EXPECT_EQ(r.Position(), 10u) << "the outer reader goes on after the loop";
    EXPECT_EQ(r.U16(), 0u) << "one byte left for two";
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Position(), 10u) << "a failed read moves nothing";
    EXPECT_EQ(r.U8(), 0u) << "sticky: the byte that is there is not read either";
    EXPECT_TRUE(loop.Ok());
    EXPECT_EQ(loop.U8(), 0x09);
}

TEST(PsiReader, ASubBufferLongerThanWhatIsLeftFailsBoth) {
    const Bytes bytes = {0x01, 0x02, 0x03};
    psi::Reader r(bytes);
    psi::Reader inner = r.Sub(4);
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(inner.Ok());
    EXPECT_EQ(inner.Left(), 0u);
}

// A loop of three descriptors, and each length byte raised by one: the walk
// goes wrong from there and ends with the loop refused.
TEST(PsiDescriptorIterator, WalksALoopAndRefusesEachLyingLength) {
    const Bytes loop = {0x09, 0x04, 0x01, 0x00, 0xE1, 0x23, 0x52, 0x01, 0x07, 0x0A, 0x00};
    std::vector<uint8_t> tags;
    psi::DescriptorIterator walk(loop);
    psi::Descriptor d;
    while (walk.Next(d)) tags.push_back(d.tag);
    EXPECT_TRUE(walk.Ok());
    EXPECT_EQ(tags, (std::vector<uint8_t>{0x09, 0x52, 0x0A}));

    // Where the length byte is, and how many descriptors still come out.
    const std::pair<size_t, size_t> cases[] = {{1, 1}, {7, 2}, {10, 2}};
    for (const auto& [lengthAt, whole] : cases) {
        SCOPED_TRACE("length byte at " + std::to_string(lengthAt));
        Bytes broken = loop;
        ++broken[lengthAt];
        psi::DescriptorIterator bad(broken);
        size_t good = 0;
        while (bad.Next(d)) ++good;
        EXPECT_FALSE(bad.Ok());
        EXPECT_EQ(good, whole);
    }
    // A tag without its length byte.
    const Bytes cut = {0x52, 0x01, 0x07, 0x0A};
    psi::DescriptorIterator last(cut);
    EXPECT_TRUE(last.Next(d));
    EXPECT_FALSE(last.Next(d));
    EXPECT_FALSE(last.Ok());
}

TEST(PsiWriter, WritesWhatTheReaderReadsBack) {
    Bytes bytes(16, 0xEE);
    psi::Writer w(bytes);
    w.U8(0x02);
    const size_t length_at = w.Position();
    w.Length12(0, 0xB);
    w.Pid(0x0100);
    w.Pid(0x0101, 0x00);
    w.U32(0x01020304);
    const Bytes body = {0xAA, 0x55};
    w.Bytes(body);
    w.Length12At(length_at, w.LengthSince(length_at, 4));
    ASSERT_TRUE(w.Ok());
    EXPECT_EQ(w.Position(), 13u);
    EXPECT_EQ(
        Bytes(w.Written().begin(), w.Written().end()),
        (Bytes{0x02, 0xB0, 0x0E, 0xE1, 0x00, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0xAA, 0x55}));
    psi::Reader r(w.Written());
    EXPECT_EQ(r.U8(), 0x02);
    EXPECT_EQ(r.Length12(), 14u) << "what follows the length, and the 4 bytes still to come";
    EXPECT_EQ(r.Pid(), 0x0100);
    EXPECT_EQ(r.Pid(), 0x0101);
    EXPECT_EQ(r.U32(), 0x01020304u);
    EXPECT_EQ(bytes[13], 0xEE) << "nothing written past the position";
}

TEST(PsiWriter, AWritePastTheEndFailsAndStaysFailed) {
    Bytes bytes(3, 0xEE);
    psi::Writer w(bytes);
    w.U16(0x1234);
    w.U16(0x5678);
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Position(), 2u) << "a failed write moves nothing";
    EXPECT_EQ(bytes[2], 0xEE) << "and writes nothing, not even the byte that fits";
    w.U8(0x9A);
    EXPECT_EQ(bytes[2], 0xEE) << "sticky: a write that fits is not made either";
    // A length set where nothing was written yet is refused too.
    Bytes room(4, 0);
    psi::Writer fresh(room);
    fresh.U8(1);
    fresh.Length12At(0, 0x123);
    EXPECT_FALSE(fresh.Ok());
    EXPECT_EQ(room[1], 0);
}

}  // namespace
