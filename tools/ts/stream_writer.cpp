#include "tools/ts/stream_writer.h"

#include <algorithm>

#include "testkit/builders.h"

namespace zuvi::ts {
namespace {

void PutBe16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

std::vector<testkit::Bytes> DescriptorBytes(const std::vector<Descriptor>& descriptors) {
    std::vector<testkit::Bytes> out;
    for (const Descriptor& d : descriptors) out.push_back(testkit::descriptor(d.tag, d.body));
    return out;
}

// The header fields every table record has, onto the kit's builder.
template <class Builder, class Table>
Builder& Header(Builder& b, const Table& table) {
    return b.version(table.version)
        .currentNext(table.current_next)
        .sectionNumbers(table.section_number, table.last_section_number);
}

}  // namespace

// The kit's section writer, fed from the intake's own records.
std::vector<uint8_t> SerializePat(const Pat& pat) {
    testkit::PatBuilder b;
    Header(b, pat).transportStreamId(pat.transport_stream_id);
    if (pat.network_pid) b.networkPid(*pat.network_pid);
    for (const PatProgram& p : pat.programs) b.program(p.program_number, p.pmt_pid);
    return b.build();
}

std::vector<uint8_t> SerializePmt(const Pmt& pmt) {
    testkit::PmtBuilder b;
    Header(b, pmt).programNumber(pmt.program_number).pcrPid(pmt.pcr_pid);
    for (const testkit::Bytes& d : DescriptorBytes(pmt.program_descriptors)) {
        b.programDescriptor(d);
    }
    for (const PmtStream& stream : pmt.streams) {
        b.stream(stream.stream_type, stream.pid, DescriptorBytes(stream.descriptors));
    }
    return b.build();
}

std::vector<uint8_t> SerializeSdt(const Sdt& sdt) {
    testkit::SdtBuilder b;
    Header(b, sdt)
        .transportStreamId(sdt.transport_stream_id)
        .originalNetworkId(sdt.original_network_id);
    for (const SdtService& service : sdt.services) {
        b.service(service.service_id, service.service_type, service.provider, service.name);
    }
    return b.build();
}

Descriptor MakeCaDescriptor(uint16_t ca_system_id, uint16_t ca_pid,
                            std::vector<uint8_t> private_data) {
    Descriptor d{kCaDescriptorTag, {}};
    PutBe16(d.body, ca_system_id);
    PutBe16(d.body, 0xE000u | ca_pid);
    // Byte by byte: GCC 12 at -O3 takes the range insert for an over-read.
    for (uint8_t byte : private_data) d.body.push_back(byte);
    return d;
}

Descriptor MakeLanguageDescriptor(const std::string& code, uint8_t audio_type) {
    Descriptor d{kIso639LanguageTag, {}};
    for (size_t i = 0; i < 3; ++i) {
        d.body.push_back(static_cast<uint8_t>(i < code.size() ? code[i] : ' '));
    }
    d.body.push_back(audio_type);
    return d;
}

PacketBytes BuildPacket(const PacketFields& fields) {
    PacketBytes p;
    p.fill(0xFF);
    const unsigned afc = (fields.adaptation ? 2u : 0u) | (fields.has_payload ? 1u : 0u);
    p[0] = kSyncByte;
    p[1] =
        static_cast<uint8_t>((fields.transport_error ? 0x80 : 0) |
                             (fields.payload_unit_start ? 0x40 : 0) | ((fields.pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(fields.pid);
    p[3] = static_cast<uint8_t>((afc << 4) | (fields.continuity_counter & 0x0F));
    size_t at = 4;
    if (fields.adaptation) {
        const size_t length = std::min<size_t>(fields.adaptation->size(), kPacketSize - 5);
        p[at++] = static_cast<uint8_t>(length);
        std::copy_n(fields.adaptation->begin(), length, p.begin() + static_cast<ptrdiff_t>(at));
        at += length;
    }
    if (fields.has_payload) {
        const size_t length = std::min(fields.payload.size(), kPacketSize - at);
        std::copy_n(fields.payload.begin(), length, p.begin() + static_cast<ptrdiff_t>(at));
    }
    return p;
}

uint8_t TsWriter::NextCc(uint16_t pid) {
    const uint8_t cc = cc_[pid & kMaxPid];
    cc_[pid & kMaxPid] = static_cast<uint8_t>((cc + 1) & 0x0F);
    return cc;
}

void TsWriter::Put(const PacketBytes& packet) {
    out_.insert(out_.end(), packet.begin(), packet.end());
}

void TsWriter::Sections(uint16_t pid, const std::vector<std::vector<uint8_t>>& sections) {
    std::vector<uint8_t> data;
    std::vector<size_t> starts;
    for (const auto& s : sections) {
        starts.push_back(data.size());
        data.insert(data.end(), s.begin(), s.end());
    }
    size_t pos = 0;
    while (pos < data.size()) {
        PacketFields fields;
        fields.pid = pid;
        fields.continuity_counter = NextCc(pid);
        const auto next = std::lower_bound(starts.begin(), starts.end(), pos);
        const size_t with_pointer = kPacketSize - 5;
        size_t take = 0;
        if (next != starts.end() && *next < pos + with_pointer) {
            fields.payload_unit_start = true;
            fields.payload.push_back(static_cast<uint8_t>(*next - pos));
            take = std::min(with_pointer, data.size() - pos);
        } else {
            // No section may begin in a packet without a unit start.
            const size_t limit = next != starts.end() ? *next : data.size();
            take = std::min(kPacketSize - 4, limit - pos);
        }
        fields.payload.insert(fields.payload.end(), data.begin() + static_cast<ptrdiff_t>(pos),
                              data.begin() + static_cast<ptrdiff_t>(pos + take));
        pos += take;
        Put(BuildPacket(fields));
    }
}

void TsWriter::EsPacket(uint16_t pid, bool unit_start,
                        std::optional<std::vector<uint8_t>> adaptation, uint8_t stream_id,
                        uint64_t pts) {
    PacketFields fields;
    fields.pid = pid;
    fields.payload_unit_start = unit_start;
    fields.continuity_counter = NextCc(pid);
    const size_t room = kPacketSize - 4 - (adaptation ? 1 + adaptation->size() : 0);
    fields.adaptation = std::move(adaptation);
    if (unit_start) {
        // PES header with a PTS; a length only for audio, as broadcasts do.
        const size_t pes_length = stream_id >= 0xE0 ? 0 : room - 6;
        fields.payload = {0x00, 0x00, 0x01, stream_id};
        PutBe16(fields.payload, static_cast<unsigned>(pes_length));
        fields.payload.push_back(0x80);
        fields.payload.push_back(0x80);
        fields.payload.push_back(0x05);
        fields.payload.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
        PutBe16(fields.payload, static_cast<unsigned>(((pts >> 14) & 0xFFFE) | 1));
        PutBe16(fields.payload, static_cast<unsigned>(((pts << 1) & 0xFFFE) | 1));
    }
    while (fields.payload.size() < room) {
        noise_ = noise_ * 1664525u + 1013904223u;
        fields.payload.push_back(static_cast<uint8_t>(noise_ >> 24));
    }
    Put(BuildPacket(fields));
}

void TsWriter::AdaptationOnly(uint16_t pid, std::vector<uint8_t> adaptation) {
    PacketFields fields;
    fields.pid = pid;
    fields.continuity_counter = static_cast<uint8_t>((cc_[pid & kMaxPid] + 15) & 0x0F);
    fields.has_payload = false;
    adaptation.resize(kPacketSize - 5, 0xFF);
    fields.adaptation = std::move(adaptation);
    Put(BuildPacket(fields));
}

void TsWriter::NullPackets(int count) {
    for (int i = 0; i < count; ++i) {
        PacketFields fields;
        fields.pid = kNullPid;
        fields.continuity_counter = NextCc(kNullPid);
        Put(BuildPacket(fields));
    }
}

void TsWriter::Raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Repack(std::span<const uint8_t> packets188, size_t packet_size) {
    std::vector<uint8_t> out;
    uint32_t time_code = 0;
    for (size_t at = 0; at + kPacketSize <= packets188.size(); at += kPacketSize) {
        if (packet_size == 192) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(static_cast<uint8_t>(time_code >> shift));
            }
            time_code += 1000;
        }
        out.insert(out.end(), packets188.begin() + static_cast<ptrdiff_t>(at),
                   packets188.begin() + static_cast<ptrdiff_t>(at + kPacketSize));
        if (packet_size == 204) out.insert(out.end(), 16, 0x5A);
    }
    return out;
}

std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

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
