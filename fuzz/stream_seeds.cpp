/*
 * Builds the seed inputs of the stream fuzzer in memory, as named byte strings. Small helpers
 * build PAT, PMT and SDT sections; a packet writer turns them into packets, and Rounds repeats
 * them with elementary stream packets in between. StreamSeeds joins these with sample streams,
 * noise and hand-made faulty packets, so that both readable streams and failing scans are covered.
 * Section order within a round matters, since several seeds differ from a plain stream in little
 * else.
 */
#include "fuzz/stream_seeds.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "sim/builders.h"
#include "tools/make-sample-ts/sample_stream.h"
#include "tools/ts/stream_writer.h"

namespace zuvi_fuzz {

namespace {

namespace ts = zuvi::ts;
using testkit::Bytes;

// A program's PMT PID is the base of its other PIDs: CA on base + 1, streams on base + 0x10 and +
// 0x11. Keep the bases further apart than that, or the two programs share PIDs.
constexpr uint16_t kPmtPid1 = 0x0100;
constexpr uint16_t kPmtPid2 = 0x0200;

// Derives the PIDs from pmt_pid: 0x0100 gives CA PID 0x0101, PCR and first stream 0x0110, second
// stream 0x0111. Rounds relies on the same 0x10 offset.
Bytes Pmt(uint16_t program, uint16_t pmt_pid, uint8_t version = 0, bool current = true) {
    const auto es = static_cast<uint16_t>(pmt_pid + 0x10);
    return testkit::PmtBuilder()
        .programNumber(program)
        .version(version)
        .currentNext(current)
        .pcrPid(es)
        .programDescriptor(testkit::caDescriptor(0x0B00, static_cast<uint16_t>(pmt_pid + 1)))
        .stream(0x1B, es)
        .stream(0x06, static_cast<uint16_t>(es + 1),
                {testkit::descriptor(0x0A, {'d', 'e', 'u', 0x00}), testkit::descriptor(0x6A, {})})
        .build();
}

Bytes TwoProgramPat(uint8_t version = 0, bool current = true) {
    return testkit::PatBuilder()
        .version(version)
        .currentNext(current)
        .networkPid(0x0010)
        .program(1, kPmtPid1)
        .program(2, kPmtPid2)
        .build();
}

// Flips bits in the last byte, which is part of the CRC_32, so the contents stay intact and only
// the check fails. The section must not be empty.
Bytes BrokenCrc(Bytes section) {
    section.back() ^= 0x5A;
    return section;
}

// Rounds of PSI, each followed by a little of the programs' video.
Bytes Rounds(int rounds, const std::function<void(ts::TsWriter&, int)>& psi) {
    // One writer serves all rounds, so its state carries over from round to round.
    ts::TsWriter w;
    for (int round = 0; round < rounds; ++round) {
        psi(w, round);
        // PIDs 0x0110 and 0x0210, the first streams that Pmt lists for the two programs. The cast
        // keeps the product in 64 bits.
        w.EsPacket(kPmtPid1 + 0x10, true, std::vector<uint8_t>{0x10, 0, 0, 0, 0, 0x7E, 0}, 0xE0,
                   90000u * static_cast<uint64_t>(round));
        w.EsPacket(kPmtPid2 + 0x10, false, std::nullopt, 0xE0, 0);
        w.NullPackets(1);
    }
    return w.bytes();
}

void TwoPrograms(ts::TsWriter& w) {
    w.Sections(0x0000, {TwoProgramPat()});
    w.Sections(kPmtPid1, {Pmt(1, kPmtPid1)});
    w.Sections(kPmtPid2, {Pmt(2, kPmtPid2)});
}

// Section 0 of two, completed by SdtSecond. The first name holds a lone 0xE9, which is not valid
// UTF-8, so it has to be converted before it can appear in a listing; the second program's names
// are marked as UTF-8 by their leading 0x15.
Bytes Sdt() {
    return testkit::SdtBuilder()
        .sectionNumbers(0, 1)
        .service(1, 0x01, "Latin-1", "Caf\xE9 Eins")
        .service(2, 0x19, "\x15UTF-8", "\x15Gr\xC3\xBC\xC3\x9F Zwei")
        .build();
}

// The length 8 is needed because the provider name holds a zero byte, where a plain literal would
// end. "Drei" is a literal of its own because D is a hex digit and would be read into the \x01
// escape. Service 3 is in no PAT that TwoPrograms writes, so this name must not reach its listing.
Bytes SdtSecond() {
    return testkit::SdtBuilder()
        .sectionNumbers(1, 1)
        .service(3, 0x01, std::string("\x10\x00\x02Table", 8),
                 "\x1F\x01"
                 "Drei")
        .build();
}

// Packets with what a stream may go wrong with, each packet by its fields,
// on a PID with a PMT before the PAT that says which PIDs carry PMTs.
Bytes Faults() {
    // The fields are changed in place from packet to packet, so whatever a step does not reset
    // carries over. The counters run 1, 1, 3, 9, 10, 11, 12.
    ts::TsWriter w;
    auto put = [&w](const ts::PacketFields& f) {
        const ts::PacketBytes p = ts::BuildPacket(f);
        w.Raw(p);
    };
    const Bytes pmt = Pmt(1, kPmtPid1, 1);
    ts::PacketFields f;
    f.pid = kPmtPid1;
    f.payload_unit_start = true;
    f.continuity_counter = 1;
    // Adaptation field before the pointer field; the section carried on.
    f.adaptation = std::vector<uint8_t>{0x00, 0xFF, 0xFF};
    f.payload = {0x00};
    f.payload.insert(f.payload.end(), pmt.begin(), pmt.end());
    put(f);
    put(f);                    // a repeated packet
    f.continuity_counter = 3;  // a skip
    put(f);
    f.adaptation = std::vector<uint8_t>{0x80};  // a skip the discontinuity_indicator allows
    f.continuity_counter = 9;
    put(f);
    // The counter follows on from 9, so the error bit is the packet's only fault; CheckPacket
    // demands that such a packet is not delivered.
    f.transport_error = true;
    f.continuity_counter = 10;
    put(f);
    f.transport_error = false;
    // The pointer says 240 bytes, but the payload is this single byte.
    f.payload = {0xF0};  // pointer_field past the payload
    f.continuity_counter = 11;
    put(f);
    // Both the adaptation field and the payload must go to give the value 00; the payload bytes
    // left over do not count.
    f.adaptation.reset();
    f.has_payload = false;  // adaptation_field_control 00
    f.continuity_counter = 12;
    put(f);
    w.AdaptationOnly(kPmtPid2, {0x80});
    TwoPrograms(w);
    return w.bytes();
}

// A PMT of nearly the largest size a PSI section may have, and a private
// section of the largest on the same PID.
Bytes LargeSections() {
    testkit::PmtBuilder big;
    big.programNumber(1).pcrPid(0x0110);
    // Each stream takes 11 bytes, 5 for its entry and 6 for its CA descriptor. With 12 bytes of
    // header and 4 of CRC that makes 90 * 11 + 16 = 1006; 92 streams would give 1028, over the
    // 1024 allowed.
    for (uint16_t i = 0; i < 90; ++i) {
        big.stream(0x06, static_cast<uint16_t>(0x0110 + i),
                   {testkit::caDescriptor(static_cast<uint16_t>(0x0100 + i), 0x1000)});
    }
    // The 7 bytes left are the 3 up to section_length and the 4 of the CRC_32.
    Bytes body(4096 - 7);
    // As 13 is odd, 256 bytes in a row take every value, the sync byte too: i = 163 gives 2119,
    // which is 0x47 in its low byte.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
    ts::TsWriter w;
    w.Sections(0x0000, {testkit::PatBuilder().program(1, kPmtPid1).build()});
    w.Sections(kPmtPid1, {big.build(), testkit::longSection(0x80, body)});
    w.Sections(kPmtPid1, {big.build()});
    return w.bytes();
}

// Joins without padding, so a part may begin at any offset: after 300 bytes of noise the packets
// no longer lie on multiples of 188.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

std::vector<Seed> StreamSeeds() {
    const Bytes sample = ts::GenerateSampleTs();
    const Bytes plain = Rounds(4, [](ts::TsWriter& w, int) { TwoPrograms(w); });
    std::vector<Seed> seeds = {
        {"sample", sample},
        {"sample_192", ts::Repack(sample, 192)},
        {"sample_204", ts::Repack(sample, 204)},
        {"pmt_before_pat", Rounds(3,
                                  [](ts::TsWriter& w, int) {
                                      // The PMTs come before the PAT that gives their PIDs a
                                      // meaning.
                                      w.Sections(kPmtPid2, {Pmt(2, kPmtPid2)});
                                      w.Sections(kPmtPid1, {Pmt(1, kPmtPid1)});
                                      w.Sections(0x0000, {TwoProgramPat()});
                                  })},
        {"sdt_names", Rounds(3,
                             [](ts::TsWriter& w, int) {
                                 w.Sections(0x0011, {Sdt(), SdtSecond()});
                                 TwoPrograms(w);
                             })},
        {"next_sections", Rounds(3,
                                 [](ts::TsWriter& w, int) {
                                     // Version 1 is marked as not yet current and precedes the
                                     // current version 0; CheckListing accepts only current
                                     // tables.
                                     w.Sections(0x0000, {TwoProgramPat(1, false)});
                                     w.Sections(kPmtPid1, {Pmt(1, kPmtPid1, 1, false)});
                                     TwoPrograms(w);
                                 })},
        {"broken_crcs", Rounds(3,
                               [](ts::TsWriter& w, int round) {
                                   // Only the first round is broken, so a listing has to come from
                                   // the later ones. No intact SDT follows.
                                   if (round == 0) {
                                       w.Sections(0x0000, {BrokenCrc(TwoProgramPat())});
                                       w.Sections(kPmtPid1, {BrokenCrc(Pmt(1, kPmtPid1))});
                                       w.Sections(0x0011, {BrokenCrc(Sdt())});
                                   } else {
                                       TwoPrograms(w);
                                   }
                               })},
        {"pat_two_sections", Rounds(3,
                                    [](ts::TsWriter& w, int round) {
                                        // Rounds 0 and 1 carry version 0, round 2 version 1. Both
                                        // sections of a round share the version, and each names
                                        // one program, so the PAT is whole only with both.
                                        const auto version = static_cast<uint8_t>(round / 2);
                                        w.Sections(0x0000, {testkit::PatBuilder()
                                                                .version(version)
                                                                .sectionNumbers(0, 1)
                                                                .program(1, kPmtPid1)
                                                                .build(),
                                                            testkit::PatBuilder()
                                                                .version(version)
                                                                .sectionNumbers(1, 1)
                                                                .program(2, kPmtPid2)
                                                                .build()});
                                        w.Sections(kPmtPid1, {Pmt(1, kPmtPid1)});
                                        w.Sections(kPmtPid2, {Pmt(2, kPmtPid2)});
                                    })},
        {"odd_pat", Rounds(2,
                           [](ts::TsWriter& w, int) {
                               // Program 1 appears twice and counts once, with its first PID
                               // 0x0100, so five programs are expected. Programs 3 and 4 sit on
                               // the null PID and the PAT's own, where CheckPmt allows no PMT; 5
                               // and 6 share a PID, which RunFilters filters once.
                               w.Sections(0x0000, {testkit::PatBuilder()
                                                       .program(3, 0x1FFF)
                                                       .program(1, kPmtPid1)
                                                       .program(1, kPmtPid2)
                                                       .program(4, 0x0000)
                                                       .program(5, kPmtPid2)
                                                       .program(6, kPmtPid2)
                                                       .build()});
                               w.Sections(kPmtPid1, {Pmt(1, kPmtPid1)});
                               w.Sections(kPmtPid2, {Pmt(5, kPmtPid2), Pmt(6, kPmtPid2)});
                               // The first program's filter takes what the null PID brings.
                               w.Sections(0x1FFF, {Pmt(3, 0x1FFF)});
                           })},
        {"pat_without_programs",
         Rounds(2,
                [](ts::TsWriter& w, int) {
                    // A network PID is no program, so the PAT is found but lists nothing.
                    w.Sections(0x0000, {testkit::PatBuilder().networkPid(0x0010).build()});
                })},
        {"no_pat",
         Rounds(3, [](ts::TsWriter& w, int) { w.Sections(kPmtPid1, {Pmt(1, kPmtPid1)}); })},
        {"noise", ts::NoiseBytes(4000)},
        {"noise_around_a_stream",
         Concat({ts::NoiseBytes(300, 7), plain, ts::NoiseBytes(100, 9), plain, {0x47, 0x00}})},
        {"faults", Faults()},
        {"large_sections", LargeSections()},
        {"two_packets", Bytes(plain.begin(), plain.begin() + 2 * ts::kPacketSize)},
    };
    return seeds;
}

}  // namespace zuvi_fuzz
