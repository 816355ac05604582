#include "tools/make-sample-ts/sample_stream.h"

#include "tools/ts/stream_writer.h"

namespace zuvi::ts {

namespace {

// The sample's programs. 0x0101 is scrambled at program and stream level;
// 0x0102 is clear, with enough streams that its PMT fills two packets.
constexpr uint16_t kCaSystem = 0x0B00;

Pmt ScrambledProgram(uint8_t version) {
    Pmt pmt;
    pmt.program_number = 0x0101;
    pmt.version = version;
    pmt.pcr_pid = 0x0110;
    pmt.program_descriptors = {MakeCaDescriptor(kCaSystem, 0x0200)};
    pmt.streams = {
        {0x02, 0x0110, {MakeCaDescriptor(kCaSystem, 0x0201)}},
        {0x04,
         0x0111,
         {MakeLanguageDescriptor("eng"), MakeCaDescriptor(kCaSystem, 0x0202, {0x12, 0x34})}},
        {0x04, 0x0112, {MakeLanguageDescriptor("deu")}},
    };
    if (version > 0) {
        // The later version adds an E-AC-3 track.
        pmt.streams.push_back(
            {kPrivatePesStreamType,
             0x0113,
             {Descriptor{kEnhancedAc3DescriptorTag, {0x00}}, MakeLanguageDescriptor("eng"),
              MakeCaDescriptor(kCaSystem, 0x0203)}});
    }
    return pmt;
}

Pmt ClearProgram() {
    Pmt pmt;
    pmt.program_number = 0x0102;
    pmt.pcr_pid = 0x0120;
    pmt.streams.push_back({0x1B, 0x0120, {}});
    const char* const languages[] = {"eng", "deu", "fra", "ita", "spa", "nld",
                                     "pol", "ces", "swe", "dan", "fin", "nor"};
    uint16_t pid = 0x0121;
    for (const char* language : languages) {
        pmt.streams.push_back({0x03, pid++, {MakeLanguageDescriptor(language)}});
    }
    pmt.streams.push_back({kPrivatePesStreamType,
                           pid++,
                           {Descriptor{kAc3DescriptorTag, {0x00}}, MakeLanguageDescriptor("eng")}});
    // Subtitles and teletext: private data that is not audio.
    pmt.streams.push_back({kPrivatePesStreamType,
                           pid++,
                           {Descriptor{0x59, {'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01}}}});
    pmt.streams.push_back(
        {kPrivatePesStreamType, pid++, {Descriptor{0x56, {'d', 'e', 'u', 0x09, 0x00}}}});
    return pmt;
}

std::vector<uint8_t> PcrField(uint64_t base, bool random_access) {
    // adaptation flags, then 33 bits of base, 6 reserved, 9 of extension (0).
    return {static_cast<uint8_t>(0x10 | (random_access ? 0x40 : 0)),
            static_cast<uint8_t>(base >> 25),
            static_cast<uint8_t>(base >> 17),
            static_cast<uint8_t>(base >> 9),
            static_cast<uint8_t>(base >> 1),
            static_cast<uint8_t>(((base & 1) << 7) | 0x7E),
            0x00};
}

// No flags set, then stuffing.
std::vector<uint8_t> Stuffing(size_t length) {
    std::vector<uint8_t> field(length, 0xFF);
    field[0] = 0x00;
    return field;
}

}  // namespace

// Twelve rounds of what a broadcast repeats: PAT, both PMTs, a few
// elementary-stream packets with assorted adaptation fields, null packets.
// Faults and variations at fixed rounds: two PATs in one packet (round 2),
// two PMT sections back to back, the second behind a pointer_field (3), a
// PMT with a broken CRC (4), a new PMT version from round 6, and garbage
// after round 7 that costs the reader its alignment.
std::vector<uint8_t> GenerateSampleTs() {
    Pat pat;
    pat.transport_stream_id = 0x0001;
    pat.programs = {{0x0101, 0x0100}, {0x0102, 0x0105}};
    const std::vector<uint8_t> pat_section = SerializePat(pat);
    const std::vector<uint8_t> pmt1_v0 = SerializePmt(ScrambledProgram(0));
    const std::vector<uint8_t> pmt1_v1 = SerializePmt(ScrambledProgram(1));
    const std::vector<uint8_t> pmt2 = SerializePmt(ClearProgram());
    std::vector<uint8_t> pmt1_bad_crc = pmt1_v0;
    pmt1_bad_crc.back() ^= 0xFF;

    TsWriter w;
    for (int round = 0; round < 12; ++round) {
        const uint64_t clock = 90000u * 2 + 3600u * static_cast<uint64_t>(round);
        if (round == 2) {
            w.Sections(0x0000, {pat_section, pat_section});
        } else {
            w.Sections(0x0000, {pat_section});
        }
        if (round == 4) {
            w.Sections(0x0100, {pmt1_bad_crc});
        } else {
            w.Sections(0x0100, {round < 6 ? pmt1_v0 : pmt1_v1});
        }
        if (round == 3) {
            w.Sections(0x0105, {pmt2, pmt2});
        } else {
            w.Sections(0x0105, {pmt2});
        }
        w.EsPacket(0x0110, true, PcrField(clock, round == 0), 0xE0, clock + 9000);
        w.EsPacket(0x0111, true, Stuffing(20), 0xC0, clock + 9000);
        // adaptation_field_length 0: the field is its length byte alone.
        w.EsPacket(0x0112, true, std::vector<uint8_t>{}, 0xC0, clock + 9000);
        if (round % 2 == 1) w.AdaptationOnly(0x0110, {0x00});
        w.EsPacket(0x0110, false, std::nullopt, 0xE0, 0);
        w.EsPacket(0x0120, true, PcrField(clock, round == 0), 0xE0, clock + 9000);
        w.EsPacket(0x0121, true, std::nullopt, 0xC0, clock + 9000);
        w.NullPackets(2);
        if (round == 7) {
            std::vector<uint8_t> garbage(77);
            uint32_t x = 0x1234567u;
            for (uint8_t& b : garbage) {
                x = x * 1103515245u + 12345u;
                b = static_cast<uint8_t>(x >> 16);
                if (b == kSyncByte) b = 0x00;
            }
            w.Raw(garbage);
        }
    }
    return w.bytes();
}

}  // namespace zuvi::ts
