// Transport-stream intake of the host simulator: packets and their faults,
// sections reassembled across packets, PAT and PMT read with every length
// checked, the ServiceRecord a host builds from a PMT; then the shipped
// sample stream and two real captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "psi/crc32_mpeg2.h"
#include "sim/builders.h"
#include "testkit/reference_pmt.h"
#include "tools/bdaext-host/host/service_builder.h"
#include "tools/make-sample-ts/sample_stream.h"
#include "tools/ts/dvb_text.h"
#include "tools/ts/packet_reader.h"
#include "tools/ts/program_scan.h"
#include "tools/ts/section_demux.h"
#include "tools/ts/stream_kind.h"
#include "tools/ts/stream_writer.h"
#include "tools/ts/tables.h"

namespace {

using namespace zuvi::ts;
using namespace zuvi::host;
using Bytes = std::vector<uint8_t>;

// ---- building streams ----

Bytes Slice(const Bytes& v, size_t from, size_t count) {
    // The caller must keep `from + count` within the vector; nothing here checks it. The tests cut
    // sections at packet boundaries with it, such as the first 183 bytes of a section and then the
    // rest from 183.
    return Bytes(v.begin() + static_cast<ptrdiff_t>(from),
                 v.begin() + static_cast<ptrdiff_t>(from + count));
}

// Joins the parts in the order given and copies them. An empty part adds nothing, so an
// accumulator that starts out empty can be passed as the first part.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// BuildPacket gives an array of fixed size; as a vector the packet can be concatenated, sliced and
// altered byte by byte.
Bytes AsBytes(const PacketBytes& p) { return Bytes(p.begin(), p.end()); }

// A long-form section around `body` (the bytes after section_length, CRC
// excluded), its section_length and CRC_32 filled in.
Bytes LongSection(uint8_t table_id, const Bytes& body) {
    // The builder adds three header bytes in front and four CRC bytes behind, so a body of n bytes
    // becomes a section of n + 7.
    return testkit::longSection(table_id, body);
}

// A valid section of `total` bytes with a recognisable body.
Bytes FilledSection(uint8_t table_id, size_t total, uint8_t seed = 1) {
    // Seven bytes are not body: table_id, the two bytes with section_length, and the CRC_32.
    // `total` must be at least 7 or the subtraction wraps; a long-form section with its five fixed
    // fields needs 12.
    Bytes body(total - 7);
    // Seed 1 gives 1, 8, 15 and so on, modulo 256; seed 2 gives 2, 9, 16. Different seeds make
    // sections that cannot be mistaken for one another when a test compares what was delivered.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(seed + i * 7);
    return LongSection(table_id, body);
}

// A payload shorter than the room in the packet is filled up with 0xFF by BuildPacket, which is
// also the stuffing value after the last section. Without an adaptation field there is room for
// 184 bytes; a field of n bytes takes n + 1 of them, its length byte included.
Bytes Pkt(uint16_t pid, uint8_t cc, bool unit_start, const Bytes& payload,
          std::optional<Bytes> adaptation = std::nullopt) {
    PacketFields fields;
    fields.pid = pid;
    fields.continuity_counter = cc;
    fields.payload_unit_start = unit_start;
    fields.payload = payload;
    fields.adaptation = std::move(adaptation);
    return AsBytes(BuildPacket(fields));
}

// A unit-start packet: pointer_field, then `data`.
Bytes Start(uint16_t pid, uint8_t cc, uint8_t pointer, const Bytes& data,
            std::optional<Bytes> adaptation = std::nullopt) {
    // `{pointer}` becomes a vector holding that one byte, not a vector of that size. The pointer
    // byte leaves 183 of the 184 payload bytes for `data`, which is why the first slice of a long
    // section is 183 bytes in these tests and later ones 184.
    return Pkt(pid, cc, true, Cat({{pointer}, data}), std::move(adaptation));
}

// Adaptation field only, all stuffing.
Bytes AdaptationOnly(uint16_t pid, uint8_t cc) {
    // 4 header bytes, 1 length byte and 183 field bytes make up the 188, so nothing is left for a
    // payload.
    PacketFields fields;
    fields.pid = pid;
    fields.continuity_counter = cc;
    fields.has_payload = false;
    // The first byte of the field holds its flags. Left at 0xFF it would set
    // discontinuity_indicator and announce a PCR and other parts that are not there.
    fields.adaptation = Bytes(183, 0xFF);
    (*fields.adaptation)[0] = 0x00;
    return AsBytes(BuildPacket(fields));
}

// Packets without sections, told apart by PID; payload 0xFF holds no sync byte.
Bytes Plain(uint16_t pid) { return Pkt(pid, 0, false, {}); }

// 0xA5 differs from the sync byte 0x47, so the reader finds no candidate for a packet start inside
// such a run unless a test plants one.
Bytes Garbage(size_t count) { return Bytes(count, 0xA5); }

// ---- running them ----

struct Outcome {
    // PIDs of the packets the reader delivered, in stream order, whether or not the demux was
    // asked for them. A packet the reader drops leaves no entry.
    std::vector<uint16_t> packet_pids;
    // Copies of the sections handed over by the demux, in order of completion and across PIDs; a
    // test that needs the PID takes it from the `after_section` hook.
    std::vector<Bytes> sections;
    // Reader and demux report into this one list, so the order of entries shows which noticed a
    // fault first: a packet dropped by the reader comes before the counter gap it leaves for the
    // demux.
    std::vector<Event> events;
    // The reader's own total, taken after the last packet, to be compared with the counts in the
    // events.
    uint64_t skipped = 0;

    // Reduces the events to their kinds, so that one comparison checks how many there were, which
    // and in what order. Tests assert on it before they index into `events`.
    std::vector<EventKind> Kinds() const {
        std::vector<EventKind> kinds;
        for (const Event& e : events) kinds.push_back(e.kind);
        return kinds;
    }
};

// In a packet header this PID reads 0x41 0x00 with payload_unit_start set and 0x01 0x00 without;
// the writer test below compares those bytes.
constexpr uint16_t kPid = 0x0100;

// Runs a whole stream through reader and demux. An empty `pids` leaves the demux without work and
// makes this a test of the reader alone. `after_section` runs inside the demux's section callback,
// so a test can add or remove PIDs while a packet is still being taken apart.
Outcome Intake(const Bytes& stream, std::vector<uint16_t> pids = {kPid},
               std::function<void(SectionDemux&, uint16_t, const Bytes&)> after_section = nullptr) {
    Outcome out;
    // The source is built on `stream`, which the caller's full expression keeps alive for the
    // whole call, even where the argument is a temporary.
    MemorySource source(stream);
    PacketReader reader(source, [&out](const Event& e) { out.events.push_back(e); });
    // The section callback has to hand the demux to `after_section`, but it is written before the
    // demux exists. The pointer bridges that gap and is set before the first packet is fed.
    SectionDemux* self = nullptr;
    SectionDemux demux(
        [&](uint16_t pid, std::span<const uint8_t> s) {
            // The span is copied into a vector because the sections are compared after the demux
            // has gone on to other packets, and after it has been destroyed.
            out.sections.emplace_back(s.begin(), s.end());
            // Called after the section is stored. The reference passed on points into
            // `out.sections` and holds until the next section is appended, so a handler must copy
            // what it wants to keep.
            if (after_section) after_section(*self, pid, out.sections.back());
        },
        [&out](const Event& e) { out.events.push_back(e); });
    self = &demux;
    // PIDs are registered before the first Feed. The demux starts a PID at a unit start it sees
    // after the registration, so adding them later would lose sections from the beginning of the
    // stream.
    for (uint16_t pid : pids) demux.AddPid(pid);
    Packet packet;
    while (reader.Next(packet)) {
        // Noted before Feed, so a packet counts as delivered by the reader even when the demux
        // ignores its PID or finds fault with it.
        out.packet_pids.push_back(packet.pid);
        demux.Feed(packet);
    }
    // Read once Next has returned false, so that bytes left over at the end of the data are in the
    // total as well.
    out.skipped = reader.bytes_skipped();
    return out;
}

// One line per event, streamed into failed assertions. Kinds alone would not tell which PID and
// byte offset went wrong.
std::string Describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) {
        text += std::string(EventKindName(e.kind)) + " pid " + std::to_string(e.pid) + " @" +
                std::to_string(e.offset) + ": " + e.message + "\n";
    }
    return text;
}

// A file that cannot be opened gives an empty vector and no error, so a missing file shows only
// through a check on the result, such as ASSERT_FALSE on `empty()`.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ZUVI_SOURCE_ROOT must be defined by the build as a string. The two paths below are built from
// this constant, so it has to stay ahead of them: objects in one source file are initialised in
// the order they are written.
const std::string kSourceRoot = ZUVI_SOURCE_ROOT;
const std::string kSamplePath = kSourceRoot + "/tools/sample/sample.ts";
// The captures lie beside the source root, not under it, so the tests that read them need that
// sibling directory in place.
const std::string kCaptures = kSourceRoot + "/../shared/ts/";

// ---- CRC ----

TEST(Crc32Mpeg2Test, MatchesTheCheckValueAndSumsASectionToZero) {
    // The nine ASCII digits are the customary input for a CRC's check value. They pin down
    // polynomial, start value and bit order together; the zero-sum check below would also hold for
    // some other choices of these.
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(psi::Crc32Mpeg2(check), 0x0376E6E7u);
    const Bytes section = FilledSection(0x02, 100);
    // The CRC is taken over the section with its own CRC_32 included. With no final inversion, the
    // remainder of a message followed by its CRC is zero, so a receiver can test for zero without
    // splitting the four bytes off.
    EXPECT_EQ(psi::Crc32Mpeg2(section), 0u);
}

// ---- packets ----

TEST(PacketReaderTest, ReadsTheHeaderAndAdaptationFieldOfAPacket) {
    PacketFields fields;
    fields.pid = 0x1ABC;
    fields.payload_unit_start = true;
    fields.continuity_counter = 7;
    // 0xC0 sets the two top flag bits. The two bytes after it are plain content, there to show
    // that the field comes back whole.
    fields.adaptation = Bytes{0xC0, 0x11, 0x22};  // discontinuity and random access
    fields.payload = {0x00, 0x42};
    const Bytes stream = AsBytes(BuildPacket(fields));
    ASSERT_EQ(stream.size(), kPacketSize);
    MemorySource source(stream);
    std::vector<Event> events;
    PacketReader reader(source, [&](const Event& e) { events.push_back(e); });

    Packet p;
    ASSERT_TRUE(reader.Next(p));
    EXPECT_EQ(p.pid, 0x1ABC);
    EXPECT_TRUE(p.payload_unit_start);
    EXPECT_EQ(p.continuity_counter, 7);
    // 3 means that an adaptation field and a payload are both present.
    EXPECT_EQ(p.adaptation_field_control, 3);
    EXPECT_TRUE(p.discontinuity_indicator);
    EXPECT_TRUE(p.random_access_indicator);
    // The view starts at the flags byte; the length byte in front of it, 3 here, is not part of
    // it.
    EXPECT_EQ(Bytes(p.AdaptationField().begin(), p.AdaptationField().end()),
              (Bytes{0xC0, 0x11, 0x22}));
    // Header 4, length byte 1 and field 3 come to 8, so 180 bytes remain: the two given and 178 of
    // 0xFF. The size is asserted before the bytes are indexed.
    ASSERT_EQ(p.Payload().size(), kPacketSize - 8);
    EXPECT_EQ(p.Payload()[0], 0x00);
    EXPECT_EQ(p.Payload()[1], 0x42);
    EXPECT_EQ(p.Payload()[2], 0xFF);
    // One packet was delivered although the reader has too few to lock on; the end of the data
    // after it is no fault, as the empty event list shows.
    EXPECT_FALSE(reader.Next(p));
    EXPECT_TRUE(events.empty()) << Describe(events);
}

// With a payload the adaptation field may take 0 to 182 bytes, without one it must take exactly
// 183. The table walks both edges. A packet that breaks the rule is dropped with one event, and
// the packet after it still arrives.
TEST(PacketReaderTest, AdaptationFieldLengthsInAndOutOfRange) {
    struct Case {
        const char* name;
        uint8_t control;
        uint8_t length;
        bool delivered;
        // Expected payload size, which is 184 without a field and otherwise 184 - 1 - length:
        // length 0 leaves 183, length 182 leaves 1.
        size_t payload;
    };
    const Case cases[] = {
        {"payload only", 1, 0, true, 184},
        {"length 0, then payload", 3, 0, true, 183},
        {"length 182 leaves one payload byte", 3, 182, true, 1},
        {"length 183 leaves no payload byte", 3, 183, false, 0},
        {"adaptation only, 183", 2, 183, true, 0},
        {"adaptation only, 184", 2, 184, false, 0},
        {"adaptation only, 255", 2, 255, false, 0},
        {"reserved control 00", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet starts out valid with a payload of 0xFF, and the lines below overwrite its
        // header by hand. This makes lengths possible that a builder of proper packets has no
        // reason to produce.
        Bytes odd = Plain(0x0031);
        // Puts adaptation_field_control in bits 4 and 5, so that control 3 gives 0x30. The
        // scrambling bits and the continuity counter in the same byte become zero.
        odd[3] = static_cast<uint8_t>(c.control << 4);
        // The upper control bit says an adaptation field is present. For control 0 and 1 byte 4 is
        // not a length and stays as it was.
        if ((c.control & 2) != 0) {
            odd[4] = c.length;
            odd[5] = 0x00;  // flags; the rest is stuffing
        }
        // The good packet behind the odd one shows that a bad length does not cost the reader its
        // alignment: packets are 188 bytes apart whatever the field claims.
        const Outcome out = Intake(Cat({odd, Plain(0x0032)}), {});
        if (c.delivered) {
            EXPECT_EQ(out.packet_pids, (std::vector<uint16_t>{0x0031, 0x0032}));
            EXPECT_TRUE(out.events.empty()) << Describe(out.events);
            // Outcome keeps no payloads, so the packet is read a second time to measure the one it
            // delivers. The reader takes a null event handler.
            MemorySource source(odd);
            PacketReader reader(source, nullptr);
            Packet p;
            ASSERT_TRUE(reader.Next(p));
            EXPECT_EQ(p.Payload().size(), c.payload);
        } else {
            EXPECT_EQ(out.packet_pids, (std::vector<uint16_t>{0x0032}));
            ASSERT_EQ(out.Kinds(), (std::vector<EventKind>{EventKind::BadAdaptationField}));
            EXPECT_EQ(out.events[0].pid, 0x0031);
            EXPECT_EQ(out.events[0].offset, 0u);
        }
    }
}

TEST(PacketReaderTest, DropsAPacketWithTransportError) {
    Bytes broken = Plain(0x0031);
    // The top bit of byte 1 is transport_error_indicator. The PID bits beside it are untouched, so
    // the event can still name the PID.
    broken[1] |= 0x80;
    const Outcome out = Intake(Cat({Plain(0x0030), broken, Plain(0x0032)}), {});
    EXPECT_EQ(out.packet_pids, (std::vector<uint16_t>{0x0030, 0x0032}));
    ASSERT_EQ(out.Kinds(), (std::vector<EventKind>{EventKind::TransportError}));
    EXPECT_EQ(out.events[0].pid, 0x0031);
    // The offset is that of the broken packet, the second in the stream. The sync bytes are all in
    // place, so no Resync comes with the TransportError.
    EXPECT_EQ(out.events[0].offset, kPacketSize);
}

// Each case has a single gap or tail and expects a single event, with the offset where the
// unusable bytes begin and how many there are. Garbage followed by packets is a Resync; bytes that
// run into the end of the data are TrailingBytes.
TEST(PacketReaderTest, FindsAlignmentAgainAndCountsWhatItSkipped) {
    const Bytes p0 = Plain(0x0030), p1 = Plain(0x0031), p2 = Plain(0x0032), p3 = Plain(0x0033);
    Bytes lure = Garbage(300);
    // Sync bytes, but none a packet's length after another.
    lure[5] = kSyncByte;
    // The three positions are 95, 150 and 245 bytes apart. A packet length after the last one, 250
    // + 188 = 438, lies 138 bytes into the packet that follows the 300 bytes of lure, where the
    // payload is 0xFF.
    lure[100] = kSyncByte;
    lure[250] = kSyncByte;
    // A sync value inside a good packet must not be taken for a start. In its case 50 bytes
    // follow, fewer than a packet, so the reader has little behind it to confirm the alignment
    // with.
    Bytes sync_inside = p1;
    sync_inside[100] = kSyncByte;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<uint16_t> pids;
        EventKind kind;
        // Where the event must point: the first byte that belongs to no delivered packet. After
        // two whole packets that is 2 * 188 = 376.
        uint64_t offset;
        // Bytes from `offset` that were passed over. For a packet cut short these are its own 100
        // bytes: taking 188 from its start would join them with the first 88 bytes of the next
        // packet.
        uint64_t count;
    };
    const Case cases[] = {
        {"garbage between packets",
         Cat({p0, p1, Garbage(77), p2, p3}),
         {0x30, 0x31, 0x32, 0x33},
         EventKind::Resync,
         2 * kPacketSize,
         77},
        {"one stray byte",
         Cat({p0, Garbage(1), p1, p2}),
         {0x30, 0x31, 0x32},
         EventKind::Resync,
         kPacketSize,
         1},
        {"a packet's worth of garbage",
         Cat({p0, Garbage(188), p1, p2}),
         {0x30, 0x31, 0x32},
         EventKind::Resync,
         kPacketSize,
         188},
        {"garbage before the first packet",
         Cat({Garbage(10), p0, p1, p2}),
         {0x30, 0x31, 0x32},
         EventKind::Resync,
         0,
         10},
        {"lone sync bytes in the garbage",
         Cat({p0, p1, lure, p2, p3}),
         {0x30, 0x31, 0x32, 0x33},
         EventKind::Resync,
         2 * kPacketSize,
         300},
        {"packet cut short",
         Cat({p0, Slice(p1, 0, 100), p2, p3}),
         {0x30, 0x32, 0x33},
         EventKind::Resync,
         kPacketSize,
         100},
        {"cut short before the last packet",
         Cat({p0, Slice(p1, 0, 100), p2}),
         {0x30, 0x32},
         EventKind::Resync,
         kPacketSize,
         100},
        {"a sync byte inside the last packet, then a partial one",
         Cat({p0, sync_inside, Garbage(50)}),
         {0x30, 0x31},
         EventKind::TrailingBytes,
         2 * kPacketSize,
         50},
        {"one packet, then less than a packet of garbage",
         Cat({p0, Garbage(50)}),
         {0x30},
         EventKind::TrailingBytes,
         kPacketSize,
         50},
        {"partial packet at the end",
         Cat({p0, p1, Slice(p2, 0, 50)}),
         {0x30, 0x31},
         EventKind::TrailingBytes,
         2 * kPacketSize,
         50},
        {"no packet at all", Garbage(500), {}, EventKind::TrailingBytes, 0, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Intake(c.stream, {});
        EXPECT_EQ(out.packet_pids, c.pids);
        // Comparing the whole list also rules out a second report for the same gap, such as one
        // per stray sync byte.
        ASSERT_EQ(out.Kinds(), (std::vector<EventKind>{c.kind})) << Describe(out.events);
        EXPECT_EQ(out.events[0].offset, c.offset);
        EXPECT_EQ(out.events[0].count, c.count);
        // With one gap per stream the running total equals the count in the event. The bytes left
        // at the end of the data are part of it too.
        EXPECT_EQ(out.skipped, c.count);
    }
}

// Repacks the same packets in the other packet sizes and expects the same PIDs and programs from
// each, then feeds data that is no transport stream and checks that the search for a pattern stops
// by itself.
TEST(PacketReaderTest, ReadsEveryPacketSizeAndLocksOnlyOnASyncPattern) {
    // The sample's packets without its garbage.
    Bytes sample;
    // The PID sequence from the 188-byte reading is the reference for the other sizes, so a packet
    // lost or doubled there shows up as a difference.
    std::vector<uint16_t> pids188;
    {
        const Bytes generated = GenerateSampleTs();
        MemorySource source(generated);
        PacketReader reader(source, nullptr);
        Packet p;
        while (reader.Next(p)) {
            pids188.push_back(p.pid);
            // Packets are collected as the reader delivers them, which leaves the sample's garbage
            // out. Repack needs packets back to back, and the event lists below are expected to be
            // empty.
            sample.insert(sample.end(), p.bytes.begin(), p.bytes.end());
        }
    }
    for (const size_t size : kPacketSizes) {
        SCOPED_TRACE(size);
        const Bytes stream = Repack(sample, size);
        std::vector<Event> events;
        MemorySource source(stream);
        PacketReader reader(source, [&](const Event& e) { events.push_back(e); });
        std::vector<uint16_t> pids;
        std::vector<uint64_t> offsets;
        Packet p;
        while (reader.Next(p)) {
            pids.push_back(p.pid);
            offsets.push_back(p.offset);
            // `p.bytes` starts at the sync byte whatever surrounds the packet in the stream.
            EXPECT_EQ(p.bytes[0], kSyncByte);
        }
        EXPECT_EQ(reader.packet_size(), size);
        EXPECT_TRUE(reader.locked());
        EXPECT_EQ(pids, pids188);
        // Guards the two indexed reads below: a reader that found nothing would leave `offsets`
        // empty.
        ASSERT_GE(offsets.size(), 2u);
        // In the 192-byte form four bytes precede each packet, so the first sync byte is at offset
        // 4; in the others the packet comes first. The offset is that of the sync byte, not of the
        // surrounding unit.
        EXPECT_EQ(offsets[0], size == 192 ? 4u : 0u);
        EXPECT_EQ(offsets[1] - offsets[0], size);
        EXPECT_TRUE(events.empty()) << Describe(events);
        // And the programs in it, from their sections.
        MemorySource again(stream);
        const ProgramScan scan = ScanPrograms(again);
        // ASSERT, because the two lines below index the programs.
        ASSERT_EQ(scan.programs.size(), 2u);
        EXPECT_TRUE(scan.programs[0].pmt.has_value());
        EXPECT_TRUE(scan.programs[1].pmt.has_value());
    }

    // Noise, zeros and a lone packet in noise never lock; the search ends
    // after its bound rather than at the end of the data.
    Bytes lone = NoiseBytes(3 * 1024 * 1024, 7);
    // One real packet set into noise at 5000 gives the reader a true sync byte with no second
    // packet at the right distance. A single match must not be enough to lock.
    const Bytes packet = Plain(0x0100);
    std::copy(packet.begin(), packet.end(), lone.begin() + 5000);
    for (const auto& [name, data] :
         std::vector<std::pair<const char*, Bytes>>{{"noise", NoiseBytes(3 * 1024 * 1024)},
                                                    {"zeros", Bytes(3 * 1024 * 1024, 0)},
                                                    {"one packet in noise", lone}}) {
        SCOPED_TRACE(name);
        MemorySource source(data);
        PacketReader reader(source, nullptr);
        Packet p;
        // The body is empty on purpose: what a search through noise happens to deliver does not
        // matter, only the reader's state when Next returns false.
        while (reader.Next(p)) {
        }
        EXPECT_FALSE(reader.locked());
        EXPECT_TRUE(reader.gave_up());
        // The data are 3 MiB long, so fewer than 2 MiB read means that the search ended by its own
        // limit.
        EXPECT_LT(reader.bytes_read(), 2u * 1024 * 1024);
    }
    // Five whole packets are a stream, four are not: the end of the data
    // is no sync byte.
    for (const int count : {4, 5}) {
        SCOPED_TRACE(count);
        Bytes packets;
        for (int i = 0; i < count; ++i) packets = Cat({packets, Plain(0x30)});
        MemorySource few(packets);
        PacketReader reader(few, nullptr);
        Packet p;
        while (reader.Next(p)) {
        }
        // Holds for both counts only if kLockPackets is 5: `locked()` must be true for 5 and false
        // for 4.
        EXPECT_EQ(reader.locked(), count == PacketReader::kLockPackets);
    }
}

TEST(PacketReaderTest, ReadsAcrossItsBufferFromAFileSource) {
    // More than its 64 KiB buffer, with garbage straddling a refill.
    Bytes stream;
    // 400 packets of 188 bytes and 1000 bytes of garbage are 76,200 bytes, more than the 65,536 of
    // the buffer. The PID numbers the packets from 0 to 399, so a loss or a repeat shows at the
    // packet where it happens.
    for (int i = 0; i < 400; ++i) {
        stream = Cat({stream, Plain(static_cast<uint16_t>(i & 0x0FFF))});
        if (i == 348) stream = Cat({stream, Garbage(1000)});
    }
    const std::string path = testing::TempDir() + "host_ts_intake_reader.ts";
    {
        // The inner scope closes the file, and so writes out its last buffered bytes, before
        // FileSource opens the same path.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
    }
    FileSource source;
    std::string error;
    ASSERT_TRUE(source.Open(path, error)) << error;
    std::vector<Event> events;
    PacketReader reader(source, [&](const Event& e) { events.push_back(e); });
    Packet p;
    int count = 0;
    while (reader.Next(p)) {
        // `count` is the index of the packet, so this checks the order as well as the PID, on both
        // sides of the garbage.
        EXPECT_EQ(p.pid, count & 0x0FFF);
        ++count;
    }
    EXPECT_EQ(count, 400);
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    EXPECT_EQ(events[0].kind, EventKind::Resync);
    // Packets 0 to 348 come before the garbage, 349 in number, so it starts at 349 * 188 = 65,612.
    // The offset counts from the start of the file and not from the start of the buffer.
    EXPECT_EQ(events[0].offset, 349 * kPacketSize);
    EXPECT_EQ(events[0].count, 1000u);
    std::remove(path.c_str());

    FileSource missing;
    // Opening a file that is not there must return false and name the path in the error, which is
    // why a recognisable ending is added to it.
    EXPECT_FALSE(missing.Open(path + ".absent", error));
    EXPECT_NE(error.find(".absent"), std::string::npos);
}

// A live input: chunks that have come (ReadNow gives them without a wait)
// and, once they are taken, a pause: any Read then is a wait for more.
class PausingSource final : public ByteSource {
public:
    // Takes the chunks by value, so the source owns its data and the list a test built stays as it
    // was.
    explicit PausingSource(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
    // The reader falls back on this call when it needs data it cannot have at once. It is counted
    // as a wait when the chunks are used up; before that it gives the same as ReadNow.
    size_t Read(uint8_t* dst, size_t size) override {
        if (next_ == chunks_.size()) ++waits;
        return ReadNow(dst, size);
    }
    size_t ReadNow(uint8_t* dst, size_t size) override {
        // Nothing at hand gives 0. From Read that ends the data, so the reader's loop finishes
        // instead of hanging.
        if (next_ == chunks_.size()) return 0;
        const Bytes& chunk = chunks_[next_++];
        // A chunk is handed over whole or not at all, as a datagram would be, so the reader must
        // offer room for one: 7 * 188 = 1316 bytes, or 7 * 204 = 1428.
        EXPECT_LE(chunk.size(), size);
        std::copy(chunk.begin(), chunk.end(), dst);
        return chunk.size();
    }
    // Public so that the test can tell, after each packet, whether the reader had to wait before
    // delivering it.
    int waits = 0;

private:
    std::vector<Bytes> chunks_;
    size_t next_ = 0;
};

// A reader that looks ahead for the next sync byte could hold back its last packets until more
// data came. On a live input that would delay them for the length of the pause.
TEST(PacketReaderTest, HandsOnWhatItHoldsWhenTheInputPauses) {
    // Three datagrams of seven packets each have come, then nothing for now.
    // (A 192-byte packet's end is only known by the next one's time code.)
    for (const size_t size : {size_t{188}, size_t{204}}) {
        SCOPED_TRACE(size);
        std::vector<Bytes> datagrams;
        for (int d = 0; d < 3; ++d) {
            Bytes packets;
            // PIDs run on across the datagrams as d * 7 + i, from 0 to 20, so the loop below can
            // check them against a plain counter.
            for (int i = 0; i < 7; ++i)
                packets = Cat({packets, Plain(static_cast<uint16_t>(d * 7 + i))});
            datagrams.push_back(Repack(packets, size));
        }
        PausingSource source(datagrams);
        PacketReader reader(source, nullptr);
        Packet p;
        int before_a_wait = 0;
        // Stops at the first packet delivered after a wait and does not count it. A packet held
        // back until the source was asked for more would therefore be missing from the 21.
        while (reader.Next(p) && source.waits == 0) {
            EXPECT_EQ(p.pid, before_a_wait);
            ++before_a_wait;
        }
        // Three datagrams of seven packets: the last of them must come out too, although nothing
        // follows to confirm it.
        EXPECT_EQ(before_a_wait, 21);
    }
}

// ---- sections ----

TEST(SectionDemuxTest, ReassemblesASectionSpanningThreePackets) {
    const Bytes s = FilledSection(0x02, 450);
    const Bytes stream =
        Cat({Start(kPid, 0, 0, Slice(s, 0, 183)), Pkt(kPid, 1, false, Slice(s, 183, 184)),
             Pkt(kPid, 2, false, Slice(s, 367, 83))});
    // The three slices are 183, 184 and 83 bytes, 450 in total. The rest of the third packet is
    // 0xFF, and what follows a finished section in a packet without unit start is not read as a
    // new one.
    const Outcome out = Intake(stream);
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, std::vector<Bytes>{s});
}

// Section a takes 181 of the 183 bytes, so b's table_id and the first half of its length are in
// one packet and the second half in the next. The demux cannot know b's size yet and has to keep
// the two bytes until it can.
TEST(SectionDemuxTest, SectionHeaderSplitAcrossPackets) {
    const Bytes a = FilledSection(0x02, 181, 1), b = FilledSection(0x02, 40, 2);
    // The first packet ends two bytes into b's header.
    const Bytes stream =
        Cat({Start(kPid, 0, 0, Cat({a, Slice(b, 0, 2)})), Pkt(kPid, 1, false, Slice(b, 2, 38))});
    const Outcome out = Intake(stream);
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, (std::vector<Bytes>{a, b}));
}

TEST(SectionDemuxTest, PointerFieldPassesTheTailOfTheSectionBefore) {
    const Bytes a = FilledSection(0x02, 200, 1), b = FilledSection(0x02, 30, 2);
    // Of the 200 bytes 183 fit here, which leaves 17 for the next packet. That is the pointer
    // value there: the number of bytes to pass before the new section begins.
    const Bytes first = Start(kPid, 0, 0, Slice(a, 0, 183));
    const Bytes second = Start(kPid, 1, 17, Cat({Slice(a, 183, 17), b}));
    // The tail completes a before b is started, so both arrive and in this order. A demux that
    // went straight to the pointer's target would lose a.
    const Outcome whole = Intake(Cat({first, second}));
    EXPECT_TRUE(whole.events.empty()) << Describe(whole.events);
    EXPECT_EQ(whole.sections, (std::vector<Bytes>{a, b}));

    // Joined in the second packet: the tail belongs to nothing seen.
    const Outcome joined = Intake(second);
    // Seeing the tail of a section whose start was missed is the normal way into a running stream,
    // so no event is expected for it.
    EXPECT_TRUE(joined.events.empty()) << Describe(joined.events);
    EXPECT_EQ(joined.sections, std::vector<Bytes>{b});
}

TEST(SectionDemuxTest, PointerFieldAtAndPastTheEndOfThePayload) {
    // 183 points at the end: the packet is the tail alone.
    const Bytes a = FilledSection(0x02, 366);
    const Outcome at_end =
        Intake(Cat({Start(kPid, 0, 0, Slice(a, 0, 183)), Start(kPid, 1, 183, Slice(a, 183, 183))}));
    // The second packet has 1 pointer byte and 183 bytes of tail, and no room for a new section
    // although unit start is set. Pointing exactly at the end is allowed; one further is not.
    EXPECT_TRUE(at_end.events.empty()) << Describe(at_end.events);
    EXPECT_EQ(at_end.sections, std::vector<Bytes>{a});

    const Bytes b = FilledSection(0x02, 30);
    // After the pointer byte 183 bytes remain, so a pointer of 184 leads outside the packet. The
    // packet is refused with one event, and the section in the packet after it is still read.
    const Outcome past = Intake(Cat({Start(kPid, 0, 184, {}), Start(kPid, 1, 0, b)}));
    ASSERT_EQ(past.Kinds(), (std::vector<EventKind>{EventKind::BadPointerField}));
    EXPECT_EQ(past.events[0].pid, kPid);
    EXPECT_EQ(past.sections, std::vector<Bytes>{b});
}

// After a is complete the rest of the packet is skipped, even where it looks like a section.
// Without a pointer_field there is no promise that one begins there, so b is lost without an
// event.
TEST(SectionDemuxTest, NoSectionBeginsInAPacketWithoutUnitStart) {
    const Bytes a = FilledSection(0x02, 200, 1), b = FilledSection(0x02, 30, 2);
    // b after a's tail, but the packet does not announce it.
    const Outcome out = Intake(Cat(
        {Start(kPid, 0, 0, Slice(a, 0, 183)), Pkt(kPid, 1, false, Cat({Slice(a, 183, 17), b}))}));
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, std::vector<Bytes>{a});
}

TEST(SectionDemuxTest, SeveralSectionsInOnePacketThenStuffing) {
    // The sizes add up to 62 of the 183 bytes, which leaves 121 bytes of 0xFF behind c. A table_id
    // of 0xFF marks stuffing, so the demux has to stop there instead of reading a fourth section.
    // 12 bytes is the smallest long-form section: 3 of header, 5 of fixed fields, 4 of CRC.
    const Bytes a = FilledSection(0x02, 20, 1), b = FilledSection(0x02, 30, 2),
                c = FilledSection(0x02, 12, 3);
    const Outcome out = Intake(Start(kPid, 0, 0, Cat({a, b, c})));
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, (std::vector<Bytes>{a, b, c}));
}

TEST(SectionDemuxTest, AdaptationFieldBeforeThePointerField) {
    const Bytes a = FilledSection(0x02, 60);
    // Field and length byte take 31 of the 184 bytes, leaving 153: the pointer, the 60 bytes of
    // the section and 92 of stuffing. The demux must look for the pointer behind the field, not at
    // byte 4 of the packet.
    Bytes adaptation(30, 0xFF);
    // Flags all clear. With 0xFF the discontinuity flag would be set and the field would claim
    // contents it does not have.
    adaptation[0] = 0x00;
    const Outcome out = Intake(Start(kPid, 0, 0, a, adaptation));
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, std::vector<Bytes>{a});
}

TEST(SectionDemuxTest, DropsASectionWithABadCrc) {
    const Bytes good = FilledSection(0x02, 40, 2);
    // Byte 10 lies in the body and byte 39 is the last of the CRC itself, which fills bytes 36 to
    // 39 of a 40-byte section. Damage in either place must have the same effect.
    for (size_t flip : {size_t{10}, size_t{39}}) {
        SCOPED_TRACE(flip);
        Bytes bad = FilledSection(0x02, 40, 1);
        // The header is left alone, so the section is still cut out at its right length and fails
        // on the CRC alone.
        bad[flip] ^= 0x01;
        const Outcome out = Intake(Cat({Start(kPid, 0, 0, bad), Start(kPid, 1, 0, good)}));
        ASSERT_EQ(out.Kinds(), (std::vector<EventKind>{EventKind::CrcError}));
        EXPECT_EQ(out.events[0].pid, kPid);
        // The broken section lies in the first packet, at offset 0. The event names that place,
        // not the packet that follows.
        EXPECT_EQ(out.events[0].offset, 0u);
        EXPECT_EQ(out.sections, std::vector<Bytes>{good});
    }
}

// The counter goes up by one, modulo 16, with each packet of a PID that has a payload. A gap costs
// the section in progress, but what is complete on either side of it stays, and the demux starts
// again at the next unit start.
TEST(SectionDemuxTest, ContinuityCounter) {
    const Bytes a = FilledSection(0x02, 250, 1), b = FilledSection(0x02, 30, 2);
    // Section a needs two packets, 183 + 67 = 250 bytes, so there is a point between them at which
    // a gap can do harm.
    const Bytes a1 = Start(kPid, 0, 0, Slice(a, 0, 183));
    const Bytes a2 = Pkt(kPid, 1, false, Slice(a, 183, 67));
    // Parentheses, not braces: one byte of value 0x80. It becomes an adaptation field of flags
    // alone, which leaves 182 payload bytes for the pointer and the 30 bytes of b.
    Bytes flagged(1, 0x80);  // discontinuity_indicator
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> sections;
        std::vector<EventKind> events;
    };
    // One repeat of a packet is allowed and must not add its bytes twice. With three alike the
    // third breaks continuity and drops a; a2 then belongs to nothing, and counter 2 follows 1
    // properly, so a single Discontinuity is reported and b is read. A packet without payload
    // repeats the counter of the one before and is no duplicate.
    const Case cases[] = {
        {"in order", Cat({a1, a2, Start(kPid, 2, 0, b)}), {a, b}, {}},
        {"a counter skipped loses the section in progress",
         Cat({a1, Pkt(kPid, 2, false, Slice(a, 183, 67)), Start(kPid, 3, 0, b)}),
         {b},
         {EventKind::Discontinuity}},
        {"a jump between whole sections loses nothing",
         Cat({Start(kPid, 0, 0, b), Start(kPid, 9, 0, b)}),
         {b, b},
         {EventKind::Discontinuity}},
        {"a jump announced by discontinuity_indicator",
         Cat({Start(kPid, 0, 0, b), Start(kPid, 9, 0, b, flagged)}),
         {b, b},
         {}},
        {"one repeated packet is skipped", Cat({a1, a1, a2}), {a}, {}},
        {"a packet repeated twice breaks continuity",
         Cat({a1, a1, a1, a2, Start(kPid, 2, 0, b)}),
         {b},
         {EventKind::Discontinuity}},
        {"an adaptation-only packet keeps the counter",
         Cat({a1, AdaptationOnly(kPid, 0), a2}),
         {a},
         {}},
        {"counter wraps from 15 to 0",
         Cat({Start(kPid, 15, 0, Slice(a, 0, 183)), Pkt(kPid, 0, false, Slice(a, 183, 67))}),
         {a},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Intake(c.stream);
        EXPECT_EQ(out.Kinds(), c.events) << Describe(out.events);
        EXPECT_EQ(out.sections, c.sections);
    }
}

TEST(SectionDemuxTest, TransportErrorInsideASectionLosesIt) {
    const Bytes a = FilledSection(0x02, 250, 1), b = FilledSection(0x02, 30, 2);
    // The damaged packet holds the last 67 bytes of a, so without it the section cannot be
    // finished.
    Bytes broken = Pkt(kPid, 1, false, Slice(a, 183, 67));
    broken[1] |= 0x80;
    const Outcome out =
        Intake(Cat({Start(kPid, 0, 0, Slice(a, 0, 183)), broken, Start(kPid, 2, 0, b)}));
    // One cause gives two events. The reader drops the packet, and the demux, which never gets to
    // see it, finds the counter going from 0 to 2.
    EXPECT_EQ(out.Kinds(),
              (std::vector<EventKind>{EventKind::TransportError, EventKind::Discontinuity}))
        << Describe(out.events);
    EXPECT_EQ(out.sections, std::vector<Bytes>{b});
}

// The limits depend on the table_id. Sections of the PSI tables hold at most 1024 bytes,
// section_length 1021; private ones at most 4096, section_length 4093. A section over its limit is
// refused on its header, so no packets are collected for it.
TEST(SectionDemuxTest, SectionLengthLimits) {
    const Bytes b = FilledSection(0x02, 30, 2);
    const Bytes private_ok = FilledSection(0x80, 1500);
    Bytes private_stream;
    uint8_t cc = 0;
    // Cuts the section into packets: 183 bytes in the first, then seven times 184, then the last
    // 29, nine packets for 1500 bytes. The counter reaches 8, so it does not wrap here.
    for (size_t at = 0; at < private_ok.size(); cc++) {
        // The first packet has one byte less room, because its pointer_field is part of the
        // payload.
        const size_t room = at == 0 ? 183 : 184;
        const size_t n = std::min(room, private_ok.size() - at);
        private_stream =
            Cat({private_stream, at == 0 ? Start(kPid, cc, 0, Slice(private_ok, 0, n))
                                         : Pkt(kPid, cc, false, Slice(private_ok, at, n))});
        at += n;
    }
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> sections;
        std::vector<EventKind> events;
    };
    // The lengths are read from the low four bits of the second byte and the whole third: 0xB3
    // 0xFE is 0x3FE = 1022, 0xBF 0xFE is 0xFFE = 4094, and three header bytes come on top. Length
    // 5 leaves no room for the five fixed fields and the CRC, which need 9. In the last case the
    // counter is in order, so the loss is reported as SectionIncomplete and not as Discontinuity.
    const Case cases[] = {
        // section_length 1022: one past what a PSI section may hold.
        {"PSI section of 1025 bytes",
         Cat({Start(kPid, 0, 0, {0x02, 0xB3, 0xFE, 0x00}), Start(kPid, 1, 0, b)}),
         {b},
         {EventKind::SectionTooLong}},
        {"private section of 1500 bytes", private_stream, {private_ok}, {}},
        {"private section of 4097 bytes",
         Cat({Start(kPid, 0, 0, {0x80, 0xBF, 0xFE, 0x00}), Start(kPid, 1, 0, b)}),
         {b},
         {EventKind::SectionTooLong}},
        {"long form too short for its CRC",
         Cat({Start(kPid, 0, 0, {0x02, 0xB0, 0x05, 1, 2, 3, 4, 5}), Start(kPid, 1, 0, b)}),
         {b},
         {EventKind::SectionTooShort}},
        {"a new section before the last was complete",
         Cat({Start(kPid, 0, 0, Slice(FilledSection(0x02, 300), 0, 183)), Start(kPid, 1, 0, b)}),
         {b},
         {EventKind::SectionIncomplete}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Intake(c.stream);
        EXPECT_EQ(out.Kinds(), c.events) << Describe(out.events);
        EXPECT_EQ(out.sections, c.sections);
    }
}

TEST(SectionDemuxTest, ShortFormSectionsCarryNoCrc) {
    // A time-and-date section: section_syntax_indicator 0, five data bytes.
    const Bytes tdt = {0x70, 0x70, 0x05, 0xE7, 0x3A, 0x12, 0x34, 0x56};
    // The second byte, 0x70, has its top bit clear, which marks the short form. Its length 5 gives
    // 8 bytes in all. Checking the last four as a CRC would throw away every such table.
    const Outcome out = Intake(Start(0x0014, 0, 0, tdt), {0x0014});
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, std::vector<Bytes>{tdt});
}

// Both halves change the demux from within its own section callback, while it still has bytes of
// the same packet in hand. The loop over that packet has to notice that its PID was removed.
TEST(SectionDemuxTest, OnlyThePidsAskedForAndNotAfterTheyAreRemoved) {
    const Bytes a = FilledSection(0x02, 20, 1), b = FilledSection(0x02, 30, 2);
    // The first packet carries a on a PID nobody asked for, so a delivery from there would show as
    // a section too many.
    const Bytes stream =
        Cat({Start(0x0200, 0, 0, a), Start(kPid, 0, 0, Cat({a, b})), Start(kPid, 1, 0, b)});
    // The handler stops its own PID after the first section: the second in
    // the same packet and the next packet's are not delivered.
    int calls = 0;
    const Outcome out =
        Intake(stream, {kPid}, [&](SectionDemux& demux, uint16_t pid, const Bytes&) {
            ++calls;
            EXPECT_EQ(pid, kPid);
            // From here on the rest of the current packet, where b is waiting, must not be
            // delivered either.
            demux.RemovePid(pid);
            EXPECT_FALSE(demux.HasPid(pid));
        });
    // The stream holds three more sections after the first on the wanted and unwanted PIDs
    // together would be misleading to count; the single call is what proves that removal takes
    // effect at once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.sections, std::vector<Bytes>{a});
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);

    // Removed and asked for again within the handler: afresh from the next unit start.
    const Outcome again =
        Intake(stream, {kPid}, [&](SectionDemux& demux, uint16_t pid, const Bytes& s) {
            // Acting on a alone keeps the PID in place once b arrives.
            if (s == a) {
                demux.RemovePid(pid);
                demux.AddPid(pid);
                EXPECT_TRUE(demux.HasPid(pid));
            }
        });
    // One b, not two. The b behind a in the first packet is skipped because the new registration
    // waits for a unit start, and the b of the second packet is the one delivered.
    EXPECT_EQ(again.sections, (std::vector<Bytes>{a, b}));
    EXPECT_TRUE(again.events.empty()) << Describe(again.events);
}

// Removes the helper's usual order: the PID is added between two packets, so the demux joins while
// section a is half through.
TEST(SectionDemuxTest, APidAddedMidSectionStartsAtTheNextUnitStart) {
    const Bytes a = FilledSection(0x02, 200, 1), b = FilledSection(0x02, 30, 2);
    const Bytes stream =
        Cat({Start(kPid, 0, 0, Slice(a, 0, 183)), Start(kPid, 1, 17, Cat({Slice(a, 183, 17), b}))});
    std::vector<Bytes> sections;
    std::vector<Event> events;
    SectionDemux demux(
        [&](uint16_t, std::span<const uint8_t> s) { sections.emplace_back(s.begin(), s.end()); },
        [&](const Event& e) { events.push_back(e); });
    MemorySource source(stream);
    PacketReader reader(source, nullptr);
    Packet p;
    ASSERT_TRUE(reader.Next(p));
    // The PID is not registered yet, so this packet passes without leaving any state behind, not
    // even its counter.
    demux.Feed(p);
    demux.AddPid(kPid);
    ASSERT_TRUE(reader.Next(p));
    demux.Feed(p);
    // The second packet has pointer 17: the tail of a is passed over and b is read. The first
    // counter value seen is 1, which is taken as it comes and not as a gap.
    EXPECT_EQ(sections, std::vector<Bytes>{b});
    EXPECT_TRUE(events.empty()) << Describe(events);
}

// Compares the writer's packets byte for byte and then reads them back with the demux. Sections
// given in one call are packed behind one another; a new call starts in a new packet.
TEST(TsWriterTest, PlacesSectionsBehindPointerFields) {
    const Bytes a = FilledSection(0x02, 200, 1), b = FilledSection(0x02, 30, 2),
                c = FilledSection(0x02, 183, 3), d = FilledSection(0x02, 184, 4);
    TsWriter w;
    w.Sections(kPid, {a, b});
    w.Sections(kPid, {c});
    w.Sections(kPid, {d});
    const Bytes& s = w.bytes();
    // Two packets for the 230 bytes of a and b, one for c and two for d.
    ASSERT_EQ(s.size(), 5 * kPacketSize);
    // a from the first packet; b behind a's last 17 bytes in the second.
    EXPECT_EQ(Slice(s, 0, 5), (Bytes{0x47, 0x41, 0x00, 0x10, 0x00}));
    // 0x41 0x00 is unit start with PID 0x0100, 0x11 is payload only with counter 1, and 17 is the
    // pointer: 200 - 183 bytes of a come first.
    EXPECT_EQ(Slice(s, 188, 5), (Bytes{0x47, 0x41, 0x00, 0x11, 17}));
    // c fills a packet exactly; d needs one byte of the next, which has no unit start.
    EXPECT_EQ(Slice(s, 376, 5), (Bytes{0x47, 0x41, 0x00, 0x12, 0x00}));
    EXPECT_EQ(Slice(s, 564, 5), (Bytes{0x47, 0x41, 0x00, 0x13, 0x00}));
    // 0x01 instead of 0x41: no section starts here, so there is no pointer_field and the last byte
    // of d follows the header directly.
    EXPECT_EQ(Slice(s, 752, 5), (Bytes{0x47, 0x01, 0x00, 0x14, d.back()}));
    // The packet starts at 752, four header bytes and the byte of d follow, so 757 is the first
    // byte of stuffing.
    EXPECT_EQ(s[757], 0xFF);
    // The writer and the demux must agree on pointer, stuffing and counter, which runs on from 0
    // to 4 across the three calls.
    const Outcome out = Intake(s);
    EXPECT_TRUE(out.events.empty()) << Describe(out.events);
    EXPECT_EQ(out.sections, (std::vector<Bytes>{a, b, c, d}));
}

// ---- PSI ----

// A PMT section of program 18, version 3, with CA descriptors at program and
// stream level, written out by hand.
const Bytes& kPmt18 = testkit::kReferencePmt;

TEST(PsiTest, ParsesAPmtWrittenByHand) {
    // Shows first that the section written by hand is itself in order, so that a failure below is
    // down to the parser.
    EXPECT_EQ(psi::Crc32Mpeg2(kPmt18), 0u);
    Pmt pmt;
    std::string error;
    ASSERT_TRUE(ParsePmt(kPmt18, pmt, error)) << error;
    EXPECT_EQ(pmt.program_number, 18);
    EXPECT_EQ(pmt.version, 3);
    EXPECT_TRUE(pmt.current_next);
    EXPECT_EQ(pmt.pcr_pid, 0x101);
    ASSERT_EQ(pmt.program_descriptors.size(), 1u);
    CaDescriptor ca;
    ASSERT_TRUE(DecodeCaDescriptor(pmt.program_descriptors[0], ca, error)) << error;
    EXPECT_EQ(ca.ca_system_id, 0x1234);
    EXPECT_EQ(ca.ca_pid, 0x200);
    // The CA descriptor's body is just the four bytes of system id and PID. The refusals further
    // down rely on this size when they raise its length byte to 5.
    EXPECT_TRUE(ca.private_data.empty());
    ASSERT_EQ(pmt.streams.size(), 3u);
    EXPECT_EQ(pmt.streams[0].stream_type, 0x02);
    EXPECT_EQ(pmt.streams[0].pid, 0x101);
    // Descriptors stay with the loop they were found in: 0x200 belongs to the program, 0x201 to
    // this stream.
    ASSERT_EQ(CaDescriptorsOf(pmt.streams[0].descriptors).size(), 1u);
    EXPECT_EQ(CaDescriptorsOf(pmt.streams[0].descriptors)[0].ca_pid, 0x201);
    EXPECT_EQ(pmt.streams[1].pid, 0x102);
    EXPECT_EQ(StreamLanguage(pmt.streams[1]), "eng");
    EXPECT_TRUE(CaDescriptorsOf(pmt.streams[1].descriptors).empty());
    EXPECT_EQ(pmt.streams[2].pid, 0x103);
    EXPECT_TRUE(pmt.streams[2].descriptors.empty());
    EXPECT_EQ(ClassifyStream(pmt.streams[0]), StreamKind::Video);
    EXPECT_EQ(ClassifyStream(pmt.streams[1]), StreamKind::Audio);
    EXPECT_EQ(ClassifyStream(pmt.streams[2]), StreamKind::Other);

    // Written back out it is the same section.
    EXPECT_EQ(SerializePmt(pmt), kPmt18);
}

TEST(PsiTest, ParsesAPatAndSetsTheNetworkPidApart) {
    Pat pat;
    pat.transport_stream_id = 0x4321;
    pat.version = 5;
    pat.network_pid = 0x0010;
    // 0x1FFE is the highest PID below the null PID 0x1FFF, so a parser that masks off too many
    // bits would be found out here.
    pat.programs = {{0x0101, 0x0100}, {0x0102, 0x1FFE}};
    const Bytes section = SerializePat(pat);
    // 8 bytes in front, one 4-byte entry for the network PID and one for each of the two programs,
    // then the CRC: 24 bytes.
    EXPECT_EQ(section.size(), 8u + 3 * 4 + 4);
    EXPECT_EQ(psi::Crc32Mpeg2(section), 0u);
    Pat back;
    std::string error;
    ASSERT_TRUE(ParsePat(section, back, error)) << error;
    EXPECT_EQ(back.transport_stream_id, 0x4321);
    EXPECT_EQ(back.version, 5);
    EXPECT_TRUE(back.current_next);
    // The network PID is sent as an entry with program_number 0. It has to come back in its own
    // field and must not be listed as a program.
    ASSERT_TRUE(back.network_pid.has_value());
    EXPECT_EQ(*back.network_pid, 0x0010);
    ASSERT_EQ(back.programs.size(), 2u);
    EXPECT_EQ(back.programs[0].program_number, 0x0101);
    EXPECT_EQ(back.programs[0].pmt_pid, 0x0100);
    EXPECT_EQ(back.programs[1].program_number, 0x0102);
    EXPECT_EQ(back.programs[1].pmt_pid, 0x1FFE);
}

// Replaces section_length so that it says `length`.
Bytes WithSectionLength(Bytes s, size_t length) {
    // Keeps the upper four bits, which are flags and reserved, and replaces the twelve of the
    // length: 1022 = 0x3FE puts 3 in the low half of this byte and 0xFE in the next. The CRC is
    // left as it was.
    s[1] = static_cast<uint8_t>((s[1] & 0xF0) | ((length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(length);
    return s;
}

// Each case breaks one length or field and expects the refusal to name it. `error` is a part of
// the expected message, so the wording of the parsers' messages is tied to this table.
TEST(PsiTest, RefusesEveryLyingLengthCleanly) {
    Pat pat;
    pat.programs = {{0x0101, 0x0100}, {0x0102, 0x0105}};
    const Bytes good_pat = SerializePat(pat);
    const Bytes& good_pmt = kPmt18;
    struct Case {
        const char* name;
        bool is_pat;
        Bytes section;
        const char* error;
    };
    // Changes one byte in a copy and leaves the CRC out of date. The message expected is still
    // that of the field changed, so the parser has to name that field and not the CRC.
    auto set = [](Bytes s, size_t at, uint8_t value) {
        s[at] = value;
        return s;
    };
    // The right section_length is the size less 3, so `size - 2` is one too many and `size - 4`
    // one too few. Offsets in the PMT: 11 is the low byte of program_info_length, 13 the length of
    // the first descriptor, 22 that of the first stream's ES_info_length, 35 the length of the
    // second stream's descriptor. PID 258 in the message is 0x102. For 1022 the section is padded
    // to 1025 bytes so that length and size agree and just the limit is broken.
    const Case cases[] = {
        {"PAT of two bytes", true, Slice(good_pat, 0, 2), "too few"},
        {"PAT section_length one too many", true, WithSectionLength(good_pat, good_pat.size() - 2),
         "does not match"},
        {"PAT section_length one too few", true, WithSectionLength(good_pat, good_pat.size() - 4),
         "does not match"},
        {"PAT cut one byte short", true, Slice(good_pat, 0, good_pat.size() - 1), "does not match"},
        {"PAT program loop of 7 bytes", true,
         LongSection(0x00, {0, 1, 0xC1, 0, 0, 1, 2, 3, 4, 5, 6, 7}), "whole 4-byte entries"},
        {"PAT too short for its fixed fields", true, LongSection(0x00, {0, 1, 0xC1, 0}),
         "below the 9"},
        {"PAT with a PMT's table_id", true, set(good_pat, 0, 0x02), "table_id"},
        {"PAT in short form", true, set(good_pat, 1, good_pat[1] & 0x7F),
         "section_syntax_indicator"},
        {"PAT section_number above last", true, set(good_pat, 6, 1), "section_number"},
        {"PMT section_length one too many", false, WithSectionLength(good_pmt, good_pmt.size() - 2),
         "does not match"},
        {"PMT too short for its fixed fields", false,
         LongSection(0x02, {0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0}), "below the 13"},
        {"PMT section_length above 1021", false,
         WithSectionLength(Cat({good_pmt, Bytes(1022 + 3 - good_pmt.size(), 0)}), 1022),
         "exceeds 1021"},
        {"program_info_length past the CRC", false, set(good_pmt, 11, 0x22), "program_info_length"},
        {"program descriptor length past its loop", false, set(good_pmt, 13, 0x05),
         "PMT program descriptors"},
        {"ES_info_length past the CRC", false, set(good_pmt, 22, 0x1B), "ES_info_length"},
        {"stream descriptor length past its loop", false, set(good_pmt, 35, 0x05),
         "PMT stream PID 258 descriptors"},
        {"stream descriptor without its length byte", false,
         LongSection(
             0x02, {0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00, 0x04, 0xE1, 0x02, 0xF0, 0x01, 0x0A}),
         "no length byte"},
        {"stream entry cut by the CRC", false,
         LongSection(0x02, {0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00, 0x04, 0xE1, 0x02}),
         "of its 5 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        bool parsed = false;
        if (c.is_pat) {
            Pat out;
            parsed = ParsePat(c.section, out, error);
        } else {
            Pmt out;
            parsed = ParsePmt(c.section, out, error);
        }
        // The message is checked as well as the refusal: a section turned down for some other
        // reason would leave the intended check untested.
        EXPECT_FALSE(parsed);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Every byte of a parsed PMT belongs to exactly one field, descriptor or entry.
size_t AccountedSize(const Pmt& pmt) {
    // 12 bytes come before the first descriptor, from table_id to program_info_length, and 4 are
    // the CRC. A descriptor adds its tag and length bytes to its body, a stream entry 5 bytes.
    size_t size = 12 + 4;
    for (const Descriptor& d : pmt.program_descriptors) size += 2 + d.body.size();
    for (const PmtStream& s : pmt.streams) {
        size += 5;
        for (const Descriptor& d : s.descriptors) size += 2 + d.body.size();
    }
    return size;
}

TEST(PsiTest, AnyOneCorruptByteGivesAWholeParseOrARefusal) {
    // The lambda is called on the spot. The PMT has descriptors with and without private data and
    // a stream with none, so that damage can strike lengths at both levels.
    const Bytes base = SerializePmt([] {
        Pmt pmt;
        pmt.program_number = 7;
        pmt.program_descriptors = {MakeCaDescriptor(0x0B00, 0x200, {1, 2, 3})};
        pmt.streams = {{0x02, 0x110, {MakeCaDescriptor(0x0B00, 0x201)}},
                       {0x04, 0x111, {MakeLanguageDescriptor("eng"), Descriptor{0x52, {1}}}},
                       {0x06, 0x112, {}}};
        return pmt;
    }());
    int refused = 0;
    for (size_t at = 0; at < base.size(); ++at) {
        // Zero, all ones and one more than the right value, which wraps from 0xFF to 0. Adding one
        // is the case that moves a length just past its end. Where a value equals the byte already
        // there the section is simply intact.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(base[at] + 1)}) {
            Bytes section = base;
            section[at] = value;
            Pmt pmt;
            std::string error;
            if (ParsePmt(section, pmt, error)) {
                // A parse that succeeds must account for the whole section. Bytes skipped or read
                // twice because of a damaged length would make the sum differ from the size.
                EXPECT_EQ(AccountedSize(pmt), section.size()) << "byte " << at;
            } else {
                EXPECT_FALSE(error.empty()) << "byte " << at;
                ++refused;
            }
        }
    }
    // Keeps the test from passing with a parser that accepts everything put before it.
    EXPECT_GT(refused, 0);
}

TEST(PsiTest, CaDescriptorFields) {
    CaDescriptor ca;
    std::string error;
    ASSERT_TRUE(
        DecodeCaDescriptor(Descriptor{0x09, {0x0B, 0x00, 0xFF, 0xFF, 0xAB, 0xCD}}, ca, error));
    EXPECT_EQ(ca.ca_system_id, 0x0B00);
    // The bytes are 0xFF 0xFF; the low 13 bits are 0x1FFF.
    EXPECT_EQ(ca.ca_pid, 0x1FFF);  // reserved bits are not part of the PID
    EXPECT_EQ(ca.private_data, (Bytes{0xAB, 0xCD}));

    // Three bytes cannot hold system id and PID, so the descriptor is refused before the fourth is
    // read.
    EXPECT_FALSE(DecodeCaDescriptor(Descriptor{0x09, {0x0B, 0x00, 0xE2}}, ca, error));
    EXPECT_NE(error.find("below its 4"), std::string::npos) << error;
    EXPECT_FALSE(DecodeCaDescriptor(Descriptor{0x0A, {0x0B, 0x00, 0xE2, 0x00}}, ca, error));
    EXPECT_NE(error.find("not a CA descriptor"), std::string::npos) << error;

    // A list keeps the well-formed CA descriptors only.
    const std::vector<CaDescriptor> list =
        CaDescriptorsOf({Descriptor{0x09, {0x0B, 0x00, 0xE2, 0x01}}, Descriptor{0x09, {0x0B}},
                         Descriptor{0x0A, {}}});
    // The second entry has a body of one byte and the third another tag. Both are left out without
    // an error, and the good one in front survives.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ca_pid, 0x201);
}

// The kind comes from stream_type alone, except for 0x06, private data, where the descriptors
// decide.
TEST(PsiTest, ClassifiesStreams) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> tags;
        StreamKind kind;
    };
    // For 0x06 an audio descriptor counts wherever it stands in the list, as in {0x0A, 0x7B}.
    // Teletext, 0x56, and subtitles, 0x59, do not make it audio. The 0x05 entry shows that the
    // same 0x6A means nothing under another stream_type.
    const Case cases[] = {
        {0x01, {}, StreamKind::Video},           {0x02, {}, StreamKind::Video},
        {0x10, {}, StreamKind::Video},           {0x1B, {}, StreamKind::Video},
        {0x24, {}, StreamKind::Video},           {0x42, {}, StreamKind::Video},
        {0xEA, {}, StreamKind::Video},           {0x03, {}, StreamKind::Audio},
        {0x04, {}, StreamKind::Audio},           {0x0F, {}, StreamKind::Audio},
        {0x11, {}, StreamKind::Audio},           {0x81, {}, StreamKind::Audio},
        {0x87, {}, StreamKind::Audio},           {0x06, {0x6A}, StreamKind::Audio},
        {0x06, {0x7A}, StreamKind::Audio},       {0x06, {0x7C}, StreamKind::Audio},
        {0x06, {0x0A, 0x7B}, StreamKind::Audio}, {0x06, {}, StreamKind::Other},
        {0x06, {0x59}, StreamKind::Other},       {0x06, {0x56, 0x0A}, StreamKind::Other},
        {0x05, {0x6A}, StreamKind::Other},       {0x0B, {}, StreamKind::Other},
        {0x00, {}, StreamKind::Other},           {0x33, {}, StreamKind::Video},
    };
    for (const Case& c : cases) {
        PmtStream stream;
        stream.stream_type = c.type;
        // The bodies stay empty: for these tags the presence of the descriptor is enough. The
        // extension descriptor, which needs its body, has its own test below.
        for (uint8_t tag : c.tags) stream.descriptors.push_back(Descriptor{tag, {}});
        EXPECT_EQ(ClassifyStream(stream), c.kind)
            << "stream_type " << int{c.type} << " with " << c.tags.size() << " descriptors";
    }
}

// What the listing calls a stream, and its kind, for descriptors with bodies
// (the extension descriptor tells its kind by its first byte).
TEST(PsiTest, NamesStreams) {
    struct Case {
        uint8_t type;
        std::vector<Descriptor> descriptors;
        const char* name;
        StreamKind kind;
    };
    // Tag 0x7F says nothing without the first byte of its body: 0x15 gives AC-4, 0x06 leaves the
    // stream private data, and an empty body must be handled without reading that byte. The last
    // two types have no name of their own and are shown with their number in hex.
    const Case cases[] = {
        {0x06, {Descriptor{0x7F, {0x15}}}, "AC-4", StreamKind::Audio},
        {0x06, {Descriptor{0x7F, {0x15, 0x00}}}, "AC-4", StreamKind::Audio},
        {0x06, {Descriptor{0x7F, {0x06}}}, "private data", StreamKind::Other},
        {0x06, {Descriptor{0x7F, {}}}, "private data", StreamKind::Other},
        {0x33, {}, "VVC", StreamKind::Video},
        {0x24, {}, "HEVC", StreamKind::Video},
        {0x08, {}, "DSM-CC (H.222.0 annex A)", StreamKind::Other},
        {0x0A, {}, "DSM-CC multiprotocol encapsulation", StreamKind::Other},
        {0x0B, {}, "DSM-CC U-N messages", StreamKind::Other},
        {0x0C, {}, "DSM-CC stream descriptors", StreamKind::Other},
        {0x0D, {}, "DSM-CC sections", StreamKind::Other},
        {0x14, {}, "DSM-CC synchronized download", StreamKind::Other},
        {0x06, {Descriptor{0x56, {}}}, "teletext", StreamKind::Other},
        {0x06, {Descriptor{0x59, {}}}, "DVB subtitles", StreamKind::Other},
        {0x99, {}, "user private 0x99", StreamKind::Other},
        {0x7E, {}, "stream type 0x7E", StreamKind::Other},
    };
    for (const Case& c : cases) {
        PmtStream stream;
        stream.stream_type = c.type;
        stream.descriptors = c.descriptors;
        EXPECT_EQ(StreamTypeName(stream), c.name) << int{c.type};
        EXPECT_EQ(ClassifyStream(stream), c.kind) << c.name;
    }
}

// The first language of a stream, or an empty string. A descriptor whose size is not a whole
// number of entries gives none at all, rather than the entries that would fit.
TEST(PsiTest, TrackLanguage) {
    struct Case {
        const char* name;
        std::vector<Descriptor> descriptors;
        std::string language;
    };
    // Language entries are 4 bytes, three letters and a type byte, so 3 and 5 bytes are both
    // refused. The byte 0x07 in "not text" has the right size but is a control code, which must
    // not get into a listing.
    const Case cases[] = {
        {"one language", {Descriptor{0x0A, {'d', 'e', 'u', 0x00}}}, "deu"},
        {"first of two", {Descriptor{0x0A, {'f', 'r', 'a', 0x00, 'e', 'n', 'g', 0x03}}}, "fra"},
        {"after another descriptor", {Descriptor{0x52, {1}}, MakeLanguageDescriptor("ita")}, "ita"},
        {"none", {Descriptor{0x52, {1}}}, ""},
        {"too short", {Descriptor{0x0A, {'e', 'n', 'g'}}}, ""},
        {"not whole entries", {Descriptor{0x0A, {'e', 'n', 'g', 0, 'x'}}}, ""},
        {"not text", {Descriptor{0x0A, {'e', 0x07, 'g', 0}}}, ""},
        // Teletext entries are 5 bytes, subtitling entries 8.
        {"teletext", {Descriptor{0x56, {'d', 'e', 'u', 0x09, 0x00}}}, "deu"},
        {"subtitling", {Descriptor{0x59, {'f', 'r', 'a', 0x10, 0, 1, 0, 1}}}, "fra"},
        {"teletext, not whole entries", {Descriptor{0x56, {'d', 'e', 'u', 0x09}}}, ""},
        {"subtitling, not whole entries", {Descriptor{0x59, {'f', 'r', 'a', 0x10, 0}}}, ""},
    };
    for (const Case& c : cases) {
        PmtStream stream;
        stream.stream_type = 0x04;
        stream.descriptors = c.descriptors;
        EXPECT_EQ(StreamLanguage(stream), c.language) << c.name;
    }
    // Every language of a stream, each once, in order.
    PmtStream subtitles;
    subtitles.stream_type = 0x06;
    subtitles.descriptors = {
        Descriptor{0x59, {'d', 'e', 'u', 0x10, 0, 1, 0, 1, 'e', 'n', 'g', 0x10, 0, 2, 0, 2}},
        Descriptor{0x56, {'d', 'e', 'u', 0x09, 0x00, 'i', 't', 'a', 0x11, 0x88}}};
    // `deu` is in both descriptors and comes out once, in the place where it was first met.
    EXPECT_EQ(StreamLanguages(subtitles), (std::vector<std::string>{"deu", "eng", "ita"}));
}

// ---- the host's ServiceRecord ----

const uint8_t* RecordBytes(const ServiceRecord& r) { return reinterpret_cast<const uint8_t*>(&r); }

// Puts the value together from single bytes, low one first. This checks the layout in memory
// itself, and it works at odd offsets such as 359, where a uint16_t could not be read directly on
// some machines.
uint16_t Le16At(const ServiceRecord& r, size_t at) {
    return static_cast<uint16_t>(RecordBytes(r)[at] | (RecordBytes(r)[at + 1] << 8));
}

// Short form for the tables below; left without descriptors, a 0x06 stream is not audio.
PmtStream Stream(uint8_t type, uint16_t pid, std::vector<Descriptor> descriptors = {}) {
    return PmtStream{type, pid, std::move(descriptors)};
}

TEST(ServiceBuilderTest, WritesTheFieldsAtTheirOffsetsAndZerosTheRest) {
    Pmt pmt;
    pmt.program_number = 0x1234;
    pmt.streams = {Stream(0x06, 0x0300), Stream(0x04, 0x0301, {MakeLanguageDescriptor("eng")}),
                   Stream(0x1B, 0x0302), Stream(0x06, 0x0303, {Descriptor{0x6A, {0}}})};
    HostService service;
    std::string error;
    // Track index 1 is asked for. Tracks are counted among the audio streams, so it means PID
    // 0x0303, although that is the fourth stream of the PMT.
    ASSERT_TRUE(BuildService(pmt, 0x0ABC, 1, service, error)) << error;
    const uint8_t* b = RecordBytes(service.record);
    // 0x1234 is 4660 in decimal. The digits follow `SVC`, and the rest of the 13 bytes is zero.
    const Bytes expected_cookie = {'S', 'V', 'C', '4', '6', '6', '0', 0, 0, 0, 0, 0, 0};

    EXPECT_EQ(Le16At(service.record, 4), 0x1234);    // ProgramNumber
    EXPECT_EQ(Le16At(service.record, 338), 0x0302);  // PrimaryPid: the video, not the first stream
    EXPECT_EQ(Le16At(service.record, 344), 0x0ABC);  // PmtPid
    EXPECT_EQ(Le16At(service.record, 359), 0x0301);  // Tracks[0]
    EXPECT_EQ(Le16At(service.record, 371), 0x0303);  // Tracks[1]
    EXPECT_EQ(b[830], 1);                            // SelectedTrack
    EXPECT_EQ(Bytes(b + 863, b + 876), expected_cookie);
    // The offsets the builder may write. Two-byte fields count twice, and the track entries are
    // 371 - 359 = 12 bytes apart, with the PID alone filled in.
    std::set<size_t> written = {4, 5, 338, 339, 344, 345, 359, 360, 371, 372, 830};
    for (size_t i = 863; i < 876; ++i) written.insert(i);
    // Walks the whole record. A field written at a wrong offset, or memory not cleared, shows up
    // as a non-zero byte outside the set.
    for (size_t i = 0; i < sizeof(ServiceRecord); ++i) {
        if (written.count(i) == 0) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    }
    // Stream 0x0300 is 0x06 without a descriptor and so no track; 0x0303 is 0x06 with tag 0x6A and
    // is one.
    ASSERT_EQ(service.tracks.size(), 2u);
    EXPECT_EQ(service.tracks[0].language, "eng");
    EXPECT_EQ(service.tracks[1].language, "");
    EXPECT_EQ(service.tracks[1].stream_type, 0x06);
}

TEST(ServiceBuilderTest, PrimaryPidAndSelectedTrack) {
    // The first stream is not audio, so the tracks are 0x0301 and 0x0302. Index 1 is the last
    // valid one and 2 the first that is refused.
    const std::vector<PmtStream> with_audio = {Stream(0x06, 0x0300), Stream(0x04, 0x0301),
                                               Stream(0x03, 0x0302)};
    struct Case {
        const char* name;
        std::vector<PmtStream> streams;
        // No value leaves the choice to the builder: track 0 where there is audio, -1 where there
        // is none. An explicit -1 asks for no track even if some exist.
        std::optional<int> track;
        bool built;
        uint16_t primary;
        int8_t selected;
    };
    const Case cases[] = {
        {"no video: the first stream", with_audio, std::nullopt, true, 0x0300, 0},
        {"second track", with_audio, 1, true, 0x0300, 1},
        {"asked for none", with_audio, -1, true, 0x0300, -1},
        {"no such track", with_audio, 2, false, 0, 0},
        {"no audio at all", {Stream(0x24, 0x01F4)}, std::nullopt, true, 0x01F4, -1},
        {"no audio, asked for track 0", {Stream(0x24, 0x01F4)}, 0, false, 0, 0},
        {"no streams", {}, std::nullopt, true, kNoStreamPid, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pmt pmt;
        pmt.program_number = 9;
        pmt.streams = c.streams;
        HostService service;
        std::string error;
        ASSERT_EQ(BuildService(pmt, 0x0100, c.track, service, error), c.built) << error;
        // After a refusal the record is not looked at; the error text is all that is checked.
        if (!c.built) {
            EXPECT_NE(error.find("no track"), std::string::npos) << error;
            continue;
        }
        // The plus sign turns the field into a temporary int. EXPECT_EQ takes its arguments by
        // reference, which cannot be bound to a member of a packed record, and an int8_t would be
        // printed as a character.
        EXPECT_EQ(+service.record.PrimaryPid, c.primary);
        EXPECT_EQ(+service.record.SelectedTrack, c.selected);
    }
}

TEST(ServiceBuilderTest, KeepsAsManyTracksAsTheRecordDeclares) {
    Pmt pmt;
    pmt.program_number = 1;
    // 45 audio streams on PIDs 0x0200 to 0x022C, more than the 39 entries of the record.
    for (uint16_t i = 0; i < 45; ++i)
        pmt.streams.push_back(Stream(0x04, static_cast<uint16_t>(0x0200 + i)));
    HostService service;
    std::string error;
    // 38 is the index of the last entry kept, so this also shows that the highest selection
    // possible is accepted.
    ASSERT_TRUE(BuildService(pmt, 0x0100, 38, service, error)) << error;
    EXPECT_EQ(kServiceTrackSlots, 39u);
    EXPECT_EQ(service.tracks.size(), 39u);
    // 45 - 39 = 6. The surplus is counted, so a host can say that tracks are missing instead of
    // losing them unnoticed.
    EXPECT_EQ(service.tracks_left_out, 6u);
    EXPECT_EQ(+service.record.Tracks[38].Pid, 0x0200 + 38);
    EXPECT_EQ(+service.record.SelectedTrack, 38);
    // Past the declared entries the record stays zero.
    const uint8_t* b = RecordBytes(service.record);
    // Entry 39 would start at 359 + 39 * 12 = 827, still inside the record and shortly before
    // SelectedTrack at 830. A loop that went one too far would write into these bytes.
    EXPECT_EQ(b[ServiceTrackPidOffset(39)], 0);
    EXPECT_EQ(b[ServiceTrackPidOffset(39) + 1], 0);
    // The PMT does have a stream with this index, but it was left out of the record, so it cannot
    // be selected.
    EXPECT_FALSE(BuildService(pmt, 0x0100, 39, service, error));
}

TEST(ServiceBuilderTest, CookieFromTheProgramNumber) {
    // The shortest and the longest number: 65535 makes 8 characters, so 5 zero bytes remain even
    // then.
    const ServiceCookie low = MakeServiceCookie(1), high = MakeServiceCookie(65535);
    EXPECT_EQ(Bytes(low.Bytes, low.Bytes + 13),
              (Bytes{'S', 'V', 'C', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(high.Bytes, high.Bytes + 13),
              (Bytes{'S', 'V', 'C', '6', '5', '5', '3', '5', 0, 0, 0, 0, 0}));
}

TEST(PsiTest, ServiceNamesFromTheSdt) {
    Sdt sdt;
    sdt.transport_stream_id = 9;
    sdt.original_network_id = 3;
    // Names are given as the raw bytes of the field. 0x15 in front marks UTF-8, and it stands in a
    // string literal of its own because `C`, `a` and `f` are hex digits and would be read as part
    // of the escape.
    sdt.services = {{0x0101, 1, "Lab", "One"},
                    {0x0102, 2, "",
                     "\x15"
                     "Caf\xC3\xA9"}};
    const Bytes section = SerializeSdt(sdt);
    EXPECT_EQ(psi::Crc32Mpeg2(section), 0u);
    Sdt parsed;
    std::string error;
    ASSERT_TRUE(ParseSdt(section, parsed, error)) << error;
    EXPECT_EQ(parsed.transport_stream_id, 9);
    EXPECT_EQ(parsed.original_network_id, 3);
    ASSERT_EQ(parsed.services.size(), 2u);
    EXPECT_EQ(parsed.services[0].service_id, 0x0101);
    EXPECT_EQ(parsed.services[0].provider, "Lab");
    EXPECT_EQ(parsed.services[0].name, "One");
    EXPECT_EQ(parsed.services[1].service_type, 2);
    // The parser returns decoded text: the table byte is gone and the name is plain UTF-8.
    EXPECT_EQ(parsed.services[1].name, "Caf\xC3\xA9");
    // Every cut of it is refused, never read past.
    for (size_t n = 0; n + 1 < section.size(); ++n) {
        Bytes cut(section.begin(), section.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(ParseSdt(cut, parsed, error)) << n;
    }

    // A first byte of 0x20 or more, such as `P`, is text already and means the default table; a
    // lower one selects a table and is not shown. The malformed cases replace byte by byte, so
    // three bytes of a surrogate give three replacement characters.
    const std::vector<std::pair<Bytes, std::string>> texts = {
        {{'P', 'l', 'a', 'i', 'n'}, "Plain"},
        {{0x05, 'L', 0xE9, 'o'}, "L\xC3\xA9o"},        // a Latin table byte, then Latin-1
        {{0x10, 0x00, 0x02, 'A', 0xE4}, "A\xC3\xA4"},  // 0x10 and its two table bytes
        {{0x15, 0xE2, 0x82, 0xAC, '1'},
         "\xE2\x82\xAC"
         "1"},                                         // UTF-8
        {{'A', 0x86, 'B', 0x87, 0x8A, 'C'}, "AB\nC"},  // emphasis codes, a line break
        // Malformed "UTF-8": each byte that starts no whole sequence becomes U+FFFD.
        {{0x15, 'G', 'r', 0xC5, ' ', 'Z'}, "Gr\xEF\xBF\xBD Z"},  // a lead byte without its tail
        {{0x15, 0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},        // an overlong '/'
        {{0x15, 0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {{0x15, 'A', 0xE2, 0x82}, "A\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut at the end of the field
    };
    for (const auto& [bytes, text] : texts) EXPECT_EQ(DvbText(bytes), text);
}

// Program 1: its PMT on PID 0x0100, its PCR on 0x0200, no streams yet.
Pat OneProgramPat() {
    Pat pat;
    pat.programs = {{1, 0x0100}};
    return pat;
}

Pmt OneProgramPmt() {
    Pmt pmt;
    pmt.program_number = 1;
    pmt.pcr_pid = 0x0200;
    return pmt;
}

TEST(ProgramScanTest, GivesUpOnAMissingPmtAfterSomePats) {
    Pat pat;
    pat.programs = {{1, 0x0100}, {2, 0x0101}};
    Pmt pmt;
    pmt.program_number = 1;
    pmt.pcr_pid = 0x0200;
    TsWriter w;
    // Three times as many rounds as one wait may last, two packets a round. Program 2 is in the
    // PAT but has no PMT anywhere, so a scan without a limit would read to the end.
    for (int round = 0; round < 3 * StreamIntake::kPatRepeats; ++round) {
        w.Sections(0x0000, {SerializePat(pat)});
        w.Sections(0x0100, {SerializePmt(pmt)});
    }
    MemorySource source(w.bytes());
    const ProgramScan scan = ScanPrograms(source);
    ASSERT_EQ(scan.programs.size(), 2u);
    // A program whose PMT never came stays in the list without one, so a listing can still show
    // it.
    EXPECT_TRUE(scan.programs[0].pmt.has_value());
    EXPECT_FALSE(scan.programs[1].pmt.has_value());
    // kPatRepeats PATs for the PMT, as many again for an SDT (the stream
    // has no PCR to time that wait by), and no further.
    EXPECT_LE(scan.packets, 2u * (2 * StreamIntake::kPatRepeats + 2));
    // Shows that the scan stopped by its limit and not for want of data.
    EXPECT_LT(scan.packets, w.bytes().size() / kPacketSize);
}

TEST(ProgramScanTest, KeepsTheLatestSectionsForTheNextFilter) {
    const Pat pat = OneProgramPat();
    Pmt v0 = OneProgramPmt();
    Pmt v1 = v0;
    v1.version = 1;
    // Marks version 1 as announced but not yet in force. The scan has to go on showing version 0,
    // while a filter on the PID gets this section as well.
    v1.current_next = false;
    TsWriter w;
    w.Sections(0x0100, {SerializePmt(v0)});  // before the PAT
    w.Sections(0x0000, {SerializePat(pat)});
    w.Sections(0x0100, {SerializePmt(v1)});
    w.Sections(0x0100, {SerializePmt(v0)});
    MemorySource source(w.bytes());
    // ScanPrograms gives just the result; StreamIntake keeps the reading position and the latest
    // sections, so Run can carry on where Scan left off.
    StreamIntake intake(source);
    const ProgramScan& scan = intake.Scan();
    ASSERT_EQ(scan.programs.size(), 1u);
    ASSERT_TRUE(scan.programs[0].pmt.has_value());
    EXPECT_EQ(scan.programs[0].pmt->version, 0);
    std::vector<std::pair<int, bool>> seen;  // version, current
    intake.Run(0x0100, [&](std::span<const uint8_t> s) {
        // Byte 5 holds two reserved bits, five of version and current_next. For version 1 not yet
        // in force it is 0xC2: shifted right by one and masked that gives 1, and the low bit gives
        // false.
        seen.emplace_back(s[5] >> 1 & 0x1F, (s[5] & 1) != 0);
        return true;
    });
    // The scan ended at the PAT, the PMT from before it in hand: that one
    // first, then what the stream brings after the PAT.
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {0, true}}));
}

// Following a PMT, a host watches the PAT too: the second filter gets its
// PID's sections as they come, between the first's, and can stop the run.
TEST(ProgramScanTest, ASecondFilterWatchesItsPidMeanwhile) {
    Pat pat;
    pat.programs = {{1, 0x0100}};
    Pmt pmt;
    pmt.program_number = 1;
    Sdt sdt;
    sdt.services = {{1, 1, "", "One"}};
    TsWriter w;
    // With an SDT that names it in, the scan ends at the PMT.
    w.Sections(kSdtPid, {SerializeSdt(sdt)});
    // Four rounds: the scan uses up the first, the first Run gets as far as the PAT of the third,
    // and the second Run takes what is left.
    for (int round = 0; round < 4; ++round) {
        w.Sections(0x0000, {SerializePat(pat)});
        w.Sections(0x0100, {SerializePmt(pmt)});
    }
    MemorySource source(w.bytes());
    StreamIntake intake(source);
    ASSERT_EQ(intake.Scan().programs.size(), 1u);
    std::string order;
    // The comma operator makes the handler return true, so this filter never ends the run.
    const auto pmts = [&](std::span<const uint8_t>) { return order += 'M', true; };
    const auto pats = [&](std::span<const uint8_t>) {
        order += 'P';
        // False at the second PAT seen, which ends the run from the side of the second filter.
        return std::count(order.begin(), order.end(), 'P') < 2;
    };
    // The kept PMT first, then the stream from where the scan stopped.
    EXPECT_TRUE(intake.Run(0x0100, pmts, kPatPid, pats));
    // The kept PMT, then PAT and PMT of round two, then the PAT of round three, which stops the
    // run. Run returns true when a handler stopped it and false when the data ran out.
    EXPECT_EQ(order, "MPMP");
    // Once the run is over, the PAT is no longer watched: the kept PMT
    // again, then the last two rounds' PMTs only.
    EXPECT_FALSE(intake.Run(0x0100, pmts));
    EXPECT_EQ(order, "MPMPMMM");
}

TEST(ProgramScanTest, AFilterOnTheNullPidGivesNoProgramAPmt) {
    Pat pat;
    // The PAT itself puts program 3 on the null PID, where real streams carry nothing but filling.
    pat.programs = {{3, kNullPid}, {1, 0x0100}};
    Pmt pmt;
    pmt.program_number = 1;
    Pmt on_null = pmt;
    // A well-formed PMT with the right program number, so it is the PID and nothing else that
    // keeps it from being taken for program 3.
    on_null.program_number = 3;
    Sdt sdt;
    sdt.services = {{1, 1, "", "One"}, {3, 1, "", "Three"}};
    TsWriter w;
    // With an SDT that names both in, the scan ends at the PMT.
    w.Sections(kSdtPid, {SerializeSdt(sdt)});
    w.Sections(0x0000, {SerializePat(pat)});
    w.Sections(0x0100, {SerializePmt(pmt)});
    w.Sections(kNullPid, {SerializePmt(on_null)});
    MemorySource source(w.bytes());
    StreamIntake intake(source);
    // A reference into the intake, not a copy, so the checks after Run see what the filter run may
    // have changed in the scan.
    const ProgramScan& scan = intake.Scan();
    ASSERT_EQ(scan.programs.size(), 2u);
    int handed = 0;
    EXPECT_FALSE(intake.Run(kNullPid, [&](std::span<const uint8_t>) { return ++handed, true; }));
    // The section did reach the filter. Without this the empty `pmt` below could also mean that
    // nothing was read from the PID.
    EXPECT_EQ(handed, 1);
    const ProgramInfo* unlisted = scan.Find(3);
    ASSERT_NE(unlisted, nullptr);
    EXPECT_FALSE(unlisted->pmt.has_value());
}

// Every character table a DVB text field can name, on both builds (natively
// through iconv, on Windows through its code pages and, for the parts of
// ISO/IEC 8859 it lacks, our own tables); the Latin alphabet is our own on both.
TEST(DvbTextTest, DecodesEveryCharacterTable) {
    struct Case {
        const char* table;
        Bytes text;
        // A char8_t literal is UTF-8 whatever character set the compiler uses for plain strings.
        const char8_t* utf8;
    };
    // One table byte n from 0x01 to 0x0B stands for part n + 4 of ISO/IEC 8859: 0x05 is part 9,
    // 0x0B part 15. 0x10 is followed by the part number in two bytes. In the default table accents
    // come before their letter, so 0xC2 `e` is é. 0x11 is big-endian in pairs, and 0xD83D 0xDE00
    // join to one character. What cannot be decoded becomes U+FFFD, and the text after it goes on.
    const Case cases[] = {
        {"none: Latin alphabet", {'C', 'a', 'f', 0xC2, 'e', ' ', 0xA4, '5'}, u8"Café €5"},
        {"none: marks before their letters",
         {0xCF, 'S', 0xC8, 'u', 0xCB, 'c', 0xCA, 'A'},
         u8"ŠüçÅ"},
        {"none: a mark with no composed form", {0xC8, 'x'}, u8"x\u0308"},
        {"none: a mark with no letter", {'A', 0xC2}, u8"A\uFFFD"},
        {"none: an empty place", {0xA6, 'B', 0xC9, 'e'}, u8"\uFFFDB\uFFFDe"},
        {"none: symbols", {0xB4, 0xD3, 0xE9, 0xFB}, u8"×©Øß"},
        {"0x01: 8859-5", {0x01, 0xBF, 0xD5, 0xE0, 0xD2, 0xEB, 0xD9}, u8"Первый"},
        {"0x02: 8859-6", {0x02, 0xD9, 0xD1, 0xC8, 0xEA}, u8"عربي"},
        {"0x03: 8859-7", {0x03, 0xC5, 0xD1, 0xD4}, u8"ΕΡΤ"},
        {"0x04: 8859-8", {0x04, 0xF9, 0xEC, 0xE5, 0xED}, u8"שלום"},
        {"0x05: 8859-9", {0x05, 'L', 0xE9, 'o'}, u8"Léo"},
        {"0x06: 8859-10", {0x06, 0xA1, 0xBF}, u8"Ąŋ"},
        {"0x07: 8859-11", {0x07, 0xA1}, u8"ก"},
        {"0x09: 8859-13", {0x09, 0xC0, 0xFE}, u8"Ąž"},
        {"0x0A: 8859-14", {0x0A, 0xA1, 0xF0}, u8"Ḃŵ"},
        {"0x0B: 8859-15", {0x0B, 0xA4}, u8"€"},
        {"0x10 0x00 0x02: 8859-2", {0x10, 0x00, 0x02, 'A', 0xE4}, u8"Aä"},
        {"0x10 0x00 0x01: 8859-1", {0x10, 0x00, 0x01, 'T', 0xE9, 'l', 0xE9}, u8"Télé"},
        {"0x10 0x00 0x0C: no such part", {0x10, 0x00, 0x0C, 'A', 0xE4}, u8"A\uFFFD"},
        {"0x11: UCS-2", {0x11, 0x04, 0x1F, 0x00, '1', 0xD8, 0x3D, 0xDE, 0x00}, u8"П1😀"},
        {"0x11: a lone surrogate, an odd byte",
         {0x11, 0xD8, 0x3D, 0x00, 'x', 0x41},
         u8"\uFFFDx\uFFFD"},
        {"0x12: KS X 1001", {0x12, 0xB0, 0xA1, 0xC7, 0xD1}, u8"가한"},
        {"0x13: GB2312", {0x13, 0xC4, 0xE3, 0xBA, 0xC3}, u8"你好"},
        {"0x14: Big5", {0x14, 0xA4, 0xA4, 0xA4, 0xE5}, u8"中文"},
        {"0x15: UTF-8", {0x15, 0xE2, 0x82, 0xAC, '1'}, u8"€1"},
        {"0x02: a byte the part leaves empty", {0x02, 0xB1, 'x'}, u8"\uFFFDx"},
        {"0x12: a pair cut by the end", {0x12, 'A', 0xB0}, u8"A\uFFFD"},
        {"0x1F: an encoding_type_id", {0x1F, 0x01, 'T', 'V', 0xE9}, u8"TV\uFFFD"},
        {"0x0C: reserved", {0x0C, 'T', 0xE9}, u8"T\uFFFD"},
        // DVB's line break stays a break; every other control goes.
        {"0x11: line break 0xE08A, control 0x0A",
         {0x11, 0x00, 'A', 0xE0, 0x8A, 0x00, 0x0A, 0x00, 'B'},
         u8"A\nB"},
        {"0x11: emphasis 0xE086, 0xE087", {0x11, 0xE0, 0x86, 0x00, 'A', 0xE0, 0x87}, u8"A"},
        {"0x12: line break 0xE08A", {0x12, 'A', 0xE0, 0x8A, 'B'}, u8"A\nB"},
        {"0x15: line break U+E08A, control 0x0A",
         {0x15, 'A', 0xEE, 0x82, 0x8A, 0x0A, 'B'},
         u8"A\nB"},
        {"none: line break 0x8A, control 0x0A", {'A', 0x8A, 0x0A, 'B'}, u8"A\nB"},
        {"0x01: control codes 0x86, 0x87", {0x01, 0x86, 0xBF, 0x87}, u8"П"},
        {"0x05: line break 0x8A", {0x05, 'L', 0x8A, 0xE9}, u8"L\né"},
    };
    for (const Case& c : cases) {
        // The cast is needed because char8_t is a type of its own; the bytes are the same UTF-8
        // that DvbText returns.
        EXPECT_EQ(DvbText(c.text), std::string(reinterpret_cast<const char*>(c.utf8))) << c.table;
    }
}

// A stream that carries its SDT `sdt_ms` after the PMT, with a PCR every
// 40 ms; the PMT's next version comes after a second, and all goes on to 5 s.
Bytes LateSdtStream(int sdt_ms) {
    const Pat pat = OneProgramPat();
    Pmt v0 = OneProgramPmt();
    // The video shares the PCR's PID 0x0200, so the scan has seen a packet of it early and is left
    // waiting for the SDT alone.
    v0.streams = {{0x02, 0x0200, {}}};
    Pmt v1 = v0;
    v1.version = 1;
    Sdt sdt;
    sdt.services = {{1, 1, "Lab", "Late One"}};
    TsWriter w;
    w.Sections(0x0000, {SerializePat(pat)});
    w.Sections(0x0100, {SerializePmt(v0)});
    // The steps are 40 ms, and the tables go out when `ms` matches exactly. A time that is no
    // multiple of 40, or is 5000 or more, would never be sent; 1000, 2800 and 3200 all fit.
    for (int ms = 0; ms < 5000; ms += 40) {
        // The clock runs at 90 kHz: 90 ticks a millisecond, 3600 a step, starting from 90,000, one
        // second.
        w.AdaptationOnly(0x0200, PcrField(90000 + 90u * static_cast<uint64_t>(ms)));
        w.EsPacket(0x0200, true, std::nullopt, 0xE0, 0);
        if (ms == 1000) w.Sections(0x0100, {SerializePmt(v1)});
        if (ms == sdt_ms) w.Sections(kSdtPid, {SerializeSdt(sdt)});
    }
    return w.bytes();
}

TEST(ProgramScanTest, ReadsOnForALateSdtForThreeSecondsOfTheStream) {
    struct Case {
        int sdt_ms;
        bool named;
    };
    // 200 ms on either side of the three seconds, far more than the 40 ms between two PCRs, so the
    // outcome does not hang on which packet the limit falls.
    for (const Case c : {Case{2800, true}, Case{3200, false}}) {
        SCOPED_TRACE(c.sdt_ms);
        const Bytes stream = LateSdtStream(c.sdt_ms);
        MemorySource source(stream);
        StreamIntake intake(source);
        const ProgramScan& scan = intake.Scan();
        ASSERT_EQ(scan.programs.size(), 1u);
        EXPECT_EQ(scan.programs[0].service.has_value(), c.named);
        if (c.named) {
            // The name in the SDT is `Late One`; the search finds it in lower case too.
            EXPECT_EQ(scan.FindService("late one"), &scan.programs[0]);
        }
        // Two packets every 40 ms: the scan stops at the SDT, or after 3 s.
        const uint64_t until = 2 + 2 * static_cast<uint64_t>(c.named ? c.sdt_ms : 3000) / 40;
        // `until` is 2 + 2 * 2800 / 40 = 142 packets for the SDT that comes in time, and 2 + 2 *
        // 3000 / 40 = 152 for the other. The four packets of slack cover the second PMT, the SDT
        // and the step at which the limit is noticed.
        EXPECT_GE(scan.packets, until);
        EXPECT_LE(scan.packets, until + 4);
        // Reading on changed nothing for a filter on the PMT's PID: the
        // version that came meanwhile is still handed on, after the first.
        std::vector<int> versions;
        intake.Run(0x0100, [&](std::span<const uint8_t> section) {
            versions.push_back(section[5] >> 1 & 0x1F);
            return true;
        });
        // Version 1 passed at one second, while the scan was still waiting for the SDT. The filter
        // gets it nevertheless, after the version the scan worked with.
        EXPECT_EQ(versions, (std::vector<int>{0, 1}));
    }
}

TEST(ProgramScanTest, FollowsPatVersionsUntilThePmtsAreIn) {
    Pmt one;
    one.program_number = 1;
    one.pcr_pid = 0x0200;
    Pmt two = one;
    two.program_number = 2;
    Pat empty;
    Pat first;
    first.programs = {{1, 0x0100}, {2, 0x0101}};
    Pat second = first;
    // A new version number tells the change from a mere repeat of the PAT. The program list alone
    // differs otherwise.
    second.version = 1;
    second.programs = {{2, 0x0102}};
    struct Case {
        const char* what;
        std::vector<Pat> pats;  // in turn, each twice
        std::vector<std::pair<uint16_t, uint16_t>> listed;
    };
    // The same two programs as in `first`, but as version 1, so that it can replace the empty PAT
    // of version 0.
    Pat empty_then = first;
    empty_then.version = 1;
    const Case cases[] = {
        {"an empty PAT, then one with programs", {empty, empty_then}, {{1, 0x0100}, {2, 0x0101}}},
        {"a program moved, the other gone", {first, second}, {{2, 0x0102}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsWriter w;
        for (const Pat& pat : c.pats) {
            // Each PAT is sent twice, so a repeat of a version already known must change nothing.
            for (int i = 0; i < 2; ++i) w.Sections(0x0000, {SerializePat(pat)});
        }
        // Only program 1's PMT is there for the first version: its PAT is not complete.
        w.Sections(0x0100, {SerializePmt(one)});
        w.Sections(0x0101, {SerializePmt(two)});
        w.Sections(0x0102, {SerializePmt(two)});
        // Lists no service, but shows the scan that the stream has an SDT.
        w.Sections(kSdtPid, {SerializeSdt(Sdt{})});
        MemorySource source(w.bytes());
        const ProgramScan scan = ScanPrograms(source);
        ASSERT_TRUE(scan.pat.has_value());
        EXPECT_EQ(scan.pat->version, 1);
        std::vector<std::pair<uint16_t, uint16_t>> listed;
        for (const ProgramInfo& p : scan.programs) {
            listed.emplace_back(p.program_number, p.pmt_pid);
            ASSERT_TRUE(p.pmt.has_value()) << p.program_number;
            // In the second case PIDs 0x0101 and 0x0102 carry the same PMT. The number must fit
            // the entry under which it is filed.
            EXPECT_EQ(p.pmt->program_number, p.program_number);
        }
        // Compared as a list: order, PIDs and the absence of a program dropped by the newer PAT
        // are all part of it.
        EXPECT_EQ(listed, c.listed);
        EXPECT_TRUE(scan.events.empty()) << Describe(scan.events);
    }
}

TEST(ProgramScanTest, TheCatAndEachPidsScrambling) {
    const Pat pat = OneProgramPat();
    Pmt pmt = OneProgramPmt();
    // Two PIDs for the same system id: 0x0300 is named by the program, 0x0310 by the CAT. Their
    // descriptors have one format and must not be mixed up.
    pmt.program_descriptors = {MakeCaDescriptor(0x0B00, 0x0300)};
    pmt.streams = {{0x02, 0x0200, {}}, {0x04, 0x0201, {}}, {0x06, 0x0202, {}}};
    zuvi::ts::Cat cat;  // Cat() here joins bytes
    cat.version = 3;
    cat.descriptors = {MakeCaDescriptor(0x0B00, 0x0310), MakeCaDescriptor(0x1802, 0x0311, {7})};
    TsWriter w;
    w.Sections(0x0000, {SerializePat(pat)});
    w.Sections(0x0100, {SerializePmt(pmt)});
    Sdt sdt;
    sdt.services = {{1, 1, "", "One"}};
    w.Sections(kSdtPid, {SerializeSdt(sdt)});
    // The second argument is the transport_scrambling_control of the packet: 0 clear, 2 even key,
    // 3 odd key.
    w.Scrambled(0x0200, 2);
    w.Scrambled(0x0200, 3);
    w.Scrambled(0x0201, 0);
    w.Scrambled(0x0201, 3);
    // The programs have CA descriptors: the scan reads on for the CAT.
    w.Sections(kCatPid, {SerializeCat(cat)});
    w.Scrambled(0x0202, 0);
    MemorySource source(w.bytes());
    const ProgramScan scan = ScanPrograms(source);
    ASSERT_TRUE(scan.cat.has_value());
    EXPECT_EQ(scan.cat->version, 3);
    const std::vector<CaDescriptor> emm = CaDescriptorsOf(scan.cat->descriptors);
    ASSERT_EQ(emm.size(), 2u);
    EXPECT_EQ(emm[0].ca_system_id, 0x0B00);
    EXPECT_EQ(emm[0].ca_pid, 0x0310);
    EXPECT_EQ(emm[1].ca_system_id, 0x1802);
    EXPECT_EQ(emm[1].ca_pid, 0x0311);
    // `scrambling` is indexed by PID and gathers flags, so a PID that changes its key or starts
    // out clear shows all the states it went through.
    EXPECT_EQ(scan.scrambling[0x0200], kSeenEven | kSeenOdd);
    EXPECT_EQ(scan.scrambling[0x0201], kSeenClear | kSeenOdd);
    // The packets that carry the PAT count as well; they are never scrambled here.
    EXPECT_EQ(scan.scrambling[0x0000], kSeenClear);
    // After the CAT: the scan reads on until each stream has shown a packet.
    EXPECT_EQ(scan.scrambling[0x0202], kSeenClear);
    // One scrambled packet is enough, even where clear ones were seen too. The reserved value does
    // not count as scrambled.
    EXPECT_TRUE(SeenScrambled(scan.scrambling[0x0201]));
    EXPECT_FALSE(SeenScrambled(kSeenClear | kSeenReserved));

    zuvi::ts::Cat parsed;
    std::string error;
    ASSERT_TRUE(ParseCat(SerializeCat(cat), parsed, error)) << error;
    EXPECT_EQ(parsed.descriptors.size(), 2u);
    const Bytes section = SerializeCat(cat);
    for (size_t n = 0; n + 1 < section.size(); ++n) {
        // Cut sections have a length that no longer matches their size, so the parser has to
        // refuse them before it reads a descriptor.
        EXPECT_FALSE(ParseCat(Bytes(section.begin(), section.begin() + static_cast<ptrdiff_t>(n)),
                              parsed, error))
            << n;
    }
}

// A program that a new PAT moves while the scan still waits for a PMT gets
// the PMT of the PID it moved to, never the one it left.
TEST(ProgramScanTest, AMovedProgramTakesThePmtOfItsNewPid) {
    Pmt left = OneProgramPmt();
    // The PCR PID is what tells the two PMTs of program 1 apart. Program number and version are
    // the same in both, so neither would show which one was taken.
    left.pcr_pid = 0x0200;
    Pmt moved_to = left;
    moved_to.pcr_pid = 0x0300;
    Pmt two = OneProgramPmt();
    two.program_number = 2;
    Pat first;
    first.programs = {{1, 0x0100}, {2, 0x0101}};
    // Program 1 moves to 0x0102 while program 2 keeps its PID, so the scan has to drop the PMT it
    // holds for the one and go on waiting for the other.
    Pat second = first;
    second.version = 1;
    second.programs = {{1, 0x0102}, {2, 0x0101}};
    TsWriter w;
    // Program 2's PMT is missing under the first PAT: the scan follows the second.
    w.Sections(kPatPid, {SerializePat(first)});
    w.Sections(0x0100, {SerializePmt(left)});
    w.Sections(kPatPid, {SerializePat(second)});
    w.Sections(0x0101, {SerializePmt(two)});
    w.Sections(0x0102, {SerializePmt(moved_to)});
    MemorySource source(w.bytes());
    const ProgramScan scan = ScanPrograms(source);
    const ProgramInfo* one = scan.Find(1);
    // Asserted before it is followed, because Find gives a null pointer for a program it does not
    // know.
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->pmt_pid, 0x0102);
    ASSERT_TRUE(one->pmt.has_value());
    EXPECT_EQ(one->pmt->pcr_pid, 0x0300);
}

// Packets of the PIDs every late-table case carries: a PCR and a payload on
// 0x0200 every 40 ms, for `ms` milliseconds of stream time from `from_ms`.
void EsFor(TsWriter& w, int from_ms, int ms) {
    // `from_ms` may be negative. The sum is then taken modulo 2^64, and neighbouring PCRs still
    // differ by 3600 ticks; -4000 gives 90,000 - 360,000, and the value passes zero at -1000.
    for (int t = from_ms; t < from_ms + ms; t += 40) {
        w.EsPacket(0x0200, true, PcrField(90000 + 90u * static_cast<uint64_t>(t)), 0xE0, 0);
    }
}

// What the scan reads on for once the PAT and its PMTs are in; each case
// fails on a wait that stops too soon.
TEST(ProgramScanTest, ReadsOnForWhatTheListingShows) {
    // The scan has to see a packet of both streams. 0x0200 is supplied by EsFor; 0x0201 gets just
    // the one packet that a case places, which makes its time a thing to test.
    Pmt pmt = OneProgramPmt();
    pmt.streams = {{0x02, 0x0200, {}}, {0x04, 0x0201, {}}};
    Sdt named;
    named.services = {{1, 1, "Lab", "One"}};
    Sdt empty;
    Sdt renamed = named;
    // The higher version makes the scan replace the SDT without services that it already holds.
    renamed.version = 2;
    zuvi::ts::Cat cat;
    // The last section number is 1, so the CAT consists of two sections and is complete once both
    // are in, each bringing one descriptor.
    cat.last_section_number = 1;
    cat.descriptors = {MakeCaDescriptor(0x0B00, 0x0310)};
    zuvi::ts::Cat cat_part_two = cat;
    cat_part_two.section_number = 1;
    cat_part_two.descriptors = {MakeCaDescriptor(0x1802, 0x0311)};
    Nit nit;
    nit.network_id = 9;
    nit.descriptors = {MakeNetworkNameDescriptor("Lab Net")};
    struct Case {
        const char* what;
        std::function<void(TsWriter&)> before;  // before the PAT
        std::function<void(TsWriter&)> after;   // after the PMT, stream time from 0
        std::string name;                       // of program 1, "" for none
    };
    const std::vector<Case> cases = {
        {"an SDT 1 s after the PMT, 4 s of PCR before the PAT",
         [&](TsWriter& w) { EsFor(w, -4000, 4000); },
         [&](TsWriter& w) {
             // One second of stream after the PMT. The four seconds of PCR before the PAT must not
             // count towards the wait, or it would be over before the SDT comes.
             EsFor(w, 0, 1000);
             w.Sections(kSdtPid, {SerializeSdt(named)});
             w.Scrambled(0x0201, 0);
         },
         "One"},
        {"an SDT without the program, then a version that names it",
         [&](TsWriter& w) { w.Sections(kSdtPid, {SerializeSdt(empty)}); },
         [&](TsWriter& w) {
             EsFor(w, 0, 400);
             w.Scrambled(0x0201, 2);
             w.Sections(kSdtPid, {SerializeSdt(renamed)});
         },
         "One"},
        {"a stream that shows its first packet after the tables",
         [&](TsWriter& w) { w.Sections(kSdtPid, {SerializeSdt(named)}); },
         [&](TsWriter& w) {
             EsFor(w, 0, 400);
             w.Scrambled(0x0201, 3);
         },
         "One"},
        {"a CAT begun before the PAT in a clear stream",
         [&](TsWriter& w) {
             w.Sections(kSdtPid, {SerializeSdt(named)});
             w.Sections(kCatPid, {SerializeCat(cat)});
             w.Scrambled(0x0201, 0);
         },
         [&](TsWriter& w) {
             EsFor(w, 0, 400);
             w.Sections(kCatPid, {SerializeCat(cat_part_two)});
         },
         "One"},
        {"a NIT after the PMT",
         [&](TsWriter& w) {
             w.Sections(kSdtPid, {SerializeSdt(named)});
             // Only the next version: its PID is there, the NIT not yet.
             Nit next = nit;
             // Not yet in force, so it must not be taken as the network's NIT, but it does show
             // that waiting for one is worthwhile.
             next.current_next = false;
             w.Sections(kNitPid, {SerializeNit(next)});
             w.Scrambled(0x0201, 0);
         },
         [&](TsWriter& w) {
             EsFor(w, 0, 400);
             w.Sections(kNitPid, {SerializeNit(nit)});
         },
         "One"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsWriter w;
        // The order of these calls is the order in the stream: what the case puts first, the PAT,
        // its PMT, then what the case adds.
        c.before(w);
        w.Sections(kPatPid, {SerializePat(OneProgramPat())});
        w.Sections(0x0100, {SerializePmt(pmt)});
        c.after(w);
        // Time for the wait to run out if nothing stopped it.
        EsFor(w, 400, 5000);
        // In the first case PID 0x0200 has 100 packets before the PAT, 25 up to the SDT and 125
        // behind it. Reading to the end would give 250 and miss the limit below, which is also
        // 250.
        MemorySource source(w.bytes());
        const ProgramScan scan = ScanPrograms(source);
        ASSERT_EQ(scan.programs.size(), 1u);
        const ProgramInfo& p = scan.programs[0];
        // A program without a service entry is compared as an empty name, so a missing SDT fails
        // here with a readable message.
        EXPECT_EQ(p.service ? p.service->name : "", c.name);
        EXPECT_NE(scan.scrambling[0x0201], 0) << "a stream left without a packet";
        EXPECT_TRUE(scan.events.empty()) << Describe(scan.events);
        // The extra checks are chosen by a word in the case's description. Renaming a case so that
        // CAT or NIT disappears from it would switch them off without a failure.
        if (std::string(c.what).find("CAT") != std::string::npos) {
            ASSERT_TRUE(scan.cat.has_value());
            EXPECT_EQ(CaDescriptorsOf(scan.cat->descriptors).size(), 2u);
        }
        if (std::string(c.what).find("NIT") != std::string::npos) {
            ASSERT_TRUE(scan.nit.has_value());
            EXPECT_EQ(NetworkName(*scan.nit), std::optional<std::string>("Lab Net"));
            EXPECT_EQ(scan.nit->network_id, 9);
        }
        // None waited longer than it had to: well before the 3 s are up.
        EXPECT_LT(scan.pids.Of(0x0200).packets, 100 + 2 * 3000 / 40) << scan.packets;
    }
}

// The first complete SDT of this capture lists no service; its version 2
// names program 1045.
TEST(CaptureTest, SdtVersion2NamesItsService) {
    const Bytes capture = ReadFile(kCaptures + "sdt-version-2.ts");
    ASSERT_FALSE(capture.empty()) << kCaptures;
    MemorySource source(capture);
    const ProgramScan scan = ScanPrograms(source);
    ASSERT_TRUE(scan.sdt.has_value());
    // Checked before the name, so that a scan which stopped at the first SDT is told apart from
    // one that read the right SDT and got the text wrong.
    EXPECT_EQ(scan.sdt->version, 2);
    const ProgramInfo* p = scan.FindService("France 5");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->program_number, 1045);
}

// Every video and audio packet of this capture is scrambled with the even
// key, its subtitles are clear: the scan reads on until each has shown one.
TEST(CaptureTest, AScrambledCaptureShowsHowEachStreamIsScrambled) {
    const Bytes capture = ReadFile(kCaptures + "scrambled.ts");
    ASSERT_FALSE(capture.empty()) << kCaptures;
    MemorySource source(capture);
    const ProgramScan scan = ScanPrograms(source);
    const ProgramInfo* p = scan.Find(257);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->pmt.has_value());
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    for (const PmtStream& stream : p->pmt->streams)
        seen.emplace_back(stream.pid, scan.scrambling[stream.pid]);
    // The comparison keeps the order of the PMT, and exact flags are expected: a stream with no
    // packet seen would show 0, and one seen both ways would have two bits set.
    EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, uint8_t>>{{0x0078, kSeenEven},
                                                               {0x0082, kSeenEven},
                                                               {0x0083, kSeenEven},
                                                               {0x0084, kSeenEven},
                                                               {0x008C, kSeenClear},
                                                               {0x008E, kSeenClear}}));
}

TEST(ProgramScanTest, DataThatEndsInsideASectionSaysSo) {
    // 40 streams of 5 bytes and the 16 fixed bytes make a section of 216, more than the 183 that
    // fit into its first packet.
    Pmt big = OneProgramPmt();
    for (uint16_t i = 0; i < 40; ++i)
        big.streams.push_back({0x04, static_cast<uint16_t>(0x0300 + i), {}});
    TsWriter w;
    w.Sections(kPatPid, {SerializePat(OneProgramPat())});
    w.Sections(0x0100, {SerializePmt(big)});
    // The PMT takes two packets: the second is cut off.
    const Bytes stream = Slice(w.bytes(), 0, 2 * kPacketSize);
    MemorySource source(stream);
    const ProgramScan scan = ScanPrograms(source);
    ASSERT_EQ(scan.events.size(), 1u) << Describe(scan.events);
    EXPECT_EQ(scan.events[0].kind, EventKind::SectionIncomplete);
    EXPECT_EQ(scan.events[0].pid, 0x0100);
    // 188 - 5 = 183 bytes of the 216 arrived: the packet less its header and pointer_field. The
    // end of the data is reported once, as a section left incomplete, and not silently passed.
    EXPECT_EQ(scan.events[0].message, "the data ended " + std::to_string(kPacketSize - 5) +
                                          " bytes into a section of " +
                                          std::to_string(SerializePmt(big).size()) + ": dropped");
}

// ---- the sample stream ----

TEST(SampleStreamTest, TwoProgramsAndTheirCaDescriptors) {
    const Bytes sample = ReadFile(kSamplePath);
    ASSERT_FALSE(sample.empty()) << kSamplePath;
    MemorySource source(sample);
    const ProgramScan scan = ScanPrograms(source);
    // Without an SDT the scan reads on to the end (half a second of PCR
    // time), past the garbage after round 7.
    ASSERT_EQ(scan.events.size(), 1u) << Describe(scan.events);
    EXPECT_EQ(scan.events[0].kind, EventKind::Resync);
    EXPECT_EQ(scan.events[0].count, 77u);
    // The whole sample. Had the scan stopped once both PMTs were in, this number would be lower
    // and the Resync above would not have been seen.
    EXPECT_EQ(scan.packets, 151u);
    ASSERT_TRUE(scan.pat.has_value());
    ASSERT_EQ(scan.programs.size(), 2u);
    EXPECT_EQ(scan.programs[0].program_number, 0x0101);
    EXPECT_EQ(scan.programs[0].pmt_pid, 0x0100);
    EXPECT_EQ(scan.programs[1].program_number, 0x0102);
    EXPECT_EQ(scan.programs[1].pmt_pid, 0x0105);
    ASSERT_TRUE(scan.programs[0].pmt && scan.programs[1].pmt);

    // Refers into `scan`, which has to stay alive and unchanged for the rest of the test.
    const Pmt& scrambled = *scan.programs[0].pmt;
    EXPECT_EQ(scrambled.version, 0);
    const std::vector<CaDescriptor> program_ca = CaDescriptorsOf(scrambled.program_descriptors);
    ASSERT_EQ(program_ca.size(), 1u);
    EXPECT_EQ(program_ca[0].ca_system_id, 0x0B00);
    EXPECT_EQ(program_ca[0].ca_pid, 0x0200);
    struct Expected {
        uint8_t type;
        uint16_t pid;
        StreamKind kind;
        const char* language;
        // An int, so that -1 can stand for no descriptor without taking a value from the range of
        // PIDs.
        int ca_pid;  // -1: none
        Bytes ca_private;
    };
    const Expected streams[] = {
        {0x02, 0x0110, StreamKind::Video, "", 0x0201, {}},
        {0x04, 0x0111, StreamKind::Audio, "eng", 0x0202, {0x12, 0x34}},
        {0x04, 0x0112, StreamKind::Audio, "deu", -1, {}},
    };
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(scrambled.streams.size(), std::size(streams));
    for (size_t i = 0; i < std::size(streams); ++i) {
        SCOPED_TRACE(i);
        const PmtStream& s = scrambled.streams[i];
        EXPECT_EQ(s.stream_type, streams[i].type);
        EXPECT_EQ(s.pid, streams[i].pid);
        EXPECT_EQ(ClassifyStream(s), streams[i].kind);
        EXPECT_EQ(StreamLanguage(s), streams[i].language);
        const std::vector<CaDescriptor> ca = CaDescriptorsOf(s.descriptors);
        if (streams[i].ca_pid < 0) {
            EXPECT_TRUE(ca.empty());
        } else {
            ASSERT_EQ(ca.size(), 1u);
            EXPECT_EQ(ca[0].ca_system_id, 0x0B00);
            EXPECT_EQ(ca[0].ca_pid, streams[i].ca_pid);
            EXPECT_EQ(ca[0].private_data, streams[i].ca_private);
        }
    }

    const Pmt& clear = *scan.programs[1].pmt;
    EXPECT_TRUE(CaDescriptorsOf(clear.program_descriptors).empty());
    for (const PmtStream& s : clear.streams) EXPECT_TRUE(CaDescriptorsOf(s.descriptors).empty());
    // The clear program is checked for its number of tracks alone. Its many streams are what makes
    // its PMT longer than a packet.
    EXPECT_EQ(AudioTracks(clear).size(), 13u);
}

TEST(SampleStreamTest, ServiceRecordOfTheFirstProgram) {
    const Bytes sample = ReadFile(kSamplePath);
    MemorySource source(sample);
    const ProgramScan scan = ScanPrograms(source);
    // ReadFile gives an empty vector for a missing file; the scan then finds no program and the
    // test ends here.
    ASSERT_FALSE(scan.programs.empty());
    ASSERT_TRUE(scan.programs[0].pmt.has_value());
    HostService service;
    std::string error;
    ASSERT_TRUE(
        BuildService(*scan.programs[0].pmt, scan.programs[0].pmt_pid, std::nullopt, service, error))
        << error;
    const uint8_t* b = RecordBytes(service.record);
    // Fields are little-endian, so 0x0110 is stored as 0x10 0x01. The program number 0x0101 reads
    // the same either way; the PIDs are what prove the order.
    EXPECT_EQ(Bytes(b + 4, b + 6), (Bytes{0x01, 0x01}));      // ProgramNumber 0x0101
    EXPECT_EQ(Bytes(b + 338, b + 340), (Bytes{0x10, 0x01}));  // PrimaryPid 0x0110
    EXPECT_EQ(Bytes(b + 344, b + 346), (Bytes{0x00, 0x01}));  // PmtPid 0x0100
    EXPECT_EQ(Bytes(b + 359, b + 361), (Bytes{0x11, 0x01}));  // Tracks[0] 0x0111
    EXPECT_EQ(Bytes(b + 371, b + 373), (Bytes{0x12, 0x01}));  // Tracks[1] 0x0112
    EXPECT_EQ(Bytes(b + 383, b + 385), (Bytes{0x00, 0x00}));  // no third track
    EXPECT_EQ(b[830], 0x00);                                  // SelectedTrack 0
    // 0x0101 is 257 in decimal, hence `SVC257`.
    EXPECT_EQ(Bytes(b + 863, b + 876), (Bytes{'S', 'V', 'C', '2', '5', '7', 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SampleStreamTest, EveryFaultItCarriesIsReportedOnce) {
    const Bytes sample = ReadFile(kSamplePath);
    // Twelve rounds give eleven entries, as the broken section of round 4 is missing: five times
    // version 0 for rounds 0 to 3 and 5, then six times version 1 for rounds 6 to 11.
    std::vector<int> pmt1_versions;
    size_t pats = 0, pmt2s = 0, pmt2_size = 0;
    const Outcome out =
        Intake(sample, {0x0000, 0x0100, 0x0105}, [&](SectionDemux&, uint16_t pid, const Bytes& s) {
            // The hook sorts by PID because Outcome keeps the sections of the three PIDs in one
            // list.
            if (pid == 0x0000) ++pats;
            if (pid == 0x0100) pmt1_versions.push_back((s[5] >> 1) & 0x1F);
            if (pid == 0x0105) {
                ++pmt2s;
                pmt2_size = s.size();
            }
        });
    ASSERT_EQ(out.Kinds(), (std::vector<EventKind>{EventKind::CrcError, EventKind::Resync}))
        << Describe(out.events);
    EXPECT_EQ(out.events[0].pid, 0x0100);
    EXPECT_EQ(out.events[1].count, 77u);
    EXPECT_EQ(out.skipped, 77u);
    // Delivered packets and skipped bytes must add up to the size of the file, so nothing was lost
    // without being reported.
    EXPECT_EQ(out.packet_pids.size() * kPacketSize + 77, sample.size());
    // Twelve rounds; one packet carries two PATs, one round two PMT sections.
    EXPECT_EQ(pats, 13u);
    EXPECT_EQ(pmt2s, 13u);
    // 183 bytes is what one packet can hold of a section that starts in it. A larger PMT makes
    // sure that reassembly is exercised by the sample.
    EXPECT_GT(pmt2_size, kPacketSize - 5);  // fills more than one packet
    // The broken one is missing from round 4; version 1 from round 6.
    EXPECT_EQ(pmt1_versions, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    // Elementary streams carry adaptation fields of every kind.
    std::set<uint16_t> pids(out.packet_pids.begin(), out.packet_pids.end());
    EXPECT_EQ(pids, (std::set<uint16_t>{0x0000, 0x0100, 0x0105, 0x0110, 0x0111, 0x0112, 0x0120,
                                        0x0121, kNullPid}));
}

TEST(SampleStreamTest, ElementaryStreamsCarryAdaptationFieldsOfEveryKind) {
    const Bytes sample = ReadFile(kSamplePath);
    MemorySource source(sample);
    PacketReader reader(source, nullptr);
    int adaptation_only = 0, empty_field = 0, with_pcr = 0, stuffed = 0;
    Packet p;
    while (reader.Next(p)) {
        // PIDs below 0x0110 carry the tables and the null PID is filling; what remains are the
        // elementary streams, and of these the packets with an adaptation field.
        if (p.pid < 0x0110 || p.pid == kNullPid || !p.HasAdaptationField()) continue;
        const std::span<const uint8_t> field = p.AdaptationField();
        if (!p.HasPayload()) ++adaptation_only;
        // A field of length 0 is still a field: HasAdaptationField is true and the view is empty.
        // This is how a packet is made one byte shorter, and it has no flags byte to read.
        if (field.empty()) ++empty_field;
        // Bit 0x10 of the flags announces a PCR. The check for an empty field must come first, as
        // there is no first byte otherwise.
        if (!field.empty() && (field[0] & 0x10) != 0) ++with_pcr;
        // No flag set but more bytes after the flags: the rest of the field can then be nothing
        // but stuffing.
        if (field.size() > 1 && field[0] == 0x00) ++stuffed;
    }
    EXPECT_GT(adaptation_only, 0);
    EXPECT_GT(empty_field, 0);
    EXPECT_GT(with_pcr, 0);
    EXPECT_GT(stuffed, 0);
}

// ---- real captures ----

TEST(CaptureTest, OneProgramH264) {
    const std::string path = kCaptures + "one-program-h264.ts";
    FileSource source;
    std::string error;
    ASSERT_TRUE(source.Open(path, error)) << error;
    const ProgramScan scan = ScanPrograms(source);
    EXPECT_TRUE(scan.events.empty()) << Describe(scan.events);
    ASSERT_EQ(scan.programs.size(), 1u);
    EXPECT_EQ(scan.programs[0].program_number, 4006);
    EXPECT_EQ(scan.programs[0].pmt_pid, 0x00A0);
    ASSERT_TRUE(scan.programs[0].pmt.has_value());

    HostService service;
    // No track is asked for, so the first audio stream is selected, index 0.
    ASSERT_TRUE(BuildService(*scan.programs[0].pmt, 0x00A0, std::nullopt, service, error)) << error;
    EXPECT_EQ(+service.record.ProgramNumber, 4006);
    EXPECT_EQ(+service.record.PmtPid, 0x00A0);
    EXPECT_EQ(+service.record.PrimaryPid, 0x0424);  // H.264
    std::vector<uint16_t> tracks;
    for (const AudioTrack& t : service.tracks) tracks.push_back(t.pid);
    // The order is that of the PMT, and the list ends at 0x042B with a gap before it: the PIDs of
    // a program need not follow one another.
    EXPECT_EQ(tracks, (std::vector<uint16_t>{0x0425, 0x0426, 0x0427, 0x042B}));
    EXPECT_EQ(service.tracks[0].language, "fra");
    EXPECT_EQ(+service.record.SelectedTrack, 0);
}

TEST(CaptureTest, MultiProgramGivesEightProgramsWithTheirPmts) {
    const std::string path = kCaptures + "multi-program.ts";
    FileSource source;
    std::string error;
    ASSERT_TRUE(source.Open(path, error)) << error;
    const ProgramScan scan = ScanPrograms(source);
    EXPECT_TRUE(scan.events.empty()) << Describe(scan.events);
    // In the order of the PAT, where 3411 comes before 3410. The comparison is of whole lists, so
    // a scan that sorted the programs would fail.
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {3401, 0x102}, {3402, 0x101}, {3403, 0x100}, {3404, 0x103},
        {3405, 0x104}, {3406, 0x105}, {3411, 0x118}, {3410, 0x12C},
    };
    std::vector<std::pair<uint16_t, uint16_t>> programs;
    for (const ProgramInfo& p : scan.programs) {
        programs.emplace_back(p.program_number, p.pmt_pid);
        // A PMT must be present before its number is compared. The message names the program that
        // lacks one.
        ASSERT_TRUE(p.pmt.has_value()) << p.program_number;
        EXPECT_EQ(p.pmt->program_number, p.program_number);
    }
    EXPECT_EQ(programs, expected);

    // 3404 has no video: its first stream, the audio, is the primary one.
    // A reader fault fails this case instead of ending the suite.
    const ProgramInfo* radio_program = scan.Find(3404);
    const ProgramInfo* video_program = scan.Find(3410);
    ASSERT_TRUE(radio_program != nullptr && radio_program->pmt);
    ASSERT_TRUE(video_program != nullptr && video_program->pmt);
    HostService radio;
    ASSERT_TRUE(BuildService(*radio_program->pmt, 0x103, std::nullopt, radio, error)) << error;
    EXPECT_EQ(+radio.record.PrimaryPid, 0x028D);
    // The same PID twice in the record, as the primary one and as the first track: falling back on
    // the first stream does not take it out of the track list.
    EXPECT_EQ(+radio.record.Tracks[0].Pid, 0x028D);
    // 3410 carries one HEVC stream and no audio.
    HostService video_only;
    ASSERT_TRUE(BuildService(*video_program->pmt, 0x12C, std::nullopt, video_only, error)) << error;
    EXPECT_EQ(+video_only.record.PrimaryPid, 0x01F4);
    // -1 says that no track is selected; 0 would point at an entry that was not filled.
    EXPECT_EQ(+video_only.record.SelectedTrack, -1);
}

TEST(CaptureTest, WholeCapturesReadWithoutAFault) {
    struct Case {
        const char* file;
        std::vector<uint16_t> pids;
        // Written as file size over packet size: 373,556 / 188 = 1987 and 3,760,000 / 188 =
        // 20,000, both without remainder, so no byte of either file may be left over.
        size_t packets;
    };
    const Case cases[] = {
        {"one-program-h264.ts", {0x0000, 0x00A0}, 373556 / kPacketSize},
        {"multi-program.ts",
         {0x0000, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0118, 0x012C},
         3760000 / kPacketSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes capture = ReadFile(kCaptures + c.file);
        ASSERT_FALSE(capture.empty());
        std::set<uint16_t> with_sections;
        const Outcome out =
            Intake(capture, c.pids, [&](SectionDemux&, uint16_t pid, const Bytes& s) {
                with_sections.insert(pid);
                Pat pat;
                Pmt pmt;
                std::string error;
                // PID 0 carries the PAT, and the other PIDs in the lists carry PMTs, so the PID is
                // enough to choose the parser.
                const bool parsed = pid == 0 ? ParsePat(s, pat, error) : ParsePmt(s, pmt, error);
                EXPECT_TRUE(parsed) << error;
            });
        EXPECT_TRUE(out.events.empty()) << Describe(out.events);
        EXPECT_EQ(out.packet_pids.size(), c.packets);
        // Besides reading without a fault, each PID asked for must have delivered at least one
        // section; a PID that stayed silent would otherwise go unnoticed.
        EXPECT_EQ(with_sections, std::set<uint16_t>(c.pids.begin(), c.pids.end()));
    }
}

}  // namespace
