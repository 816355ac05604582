/*
 * Builds transport streams from parsed tables and packet fields. The Serialize functions turn a
 * table record into section bytes, with the Make functions supplying descriptors for them.
 * TsWriter cuts such sections, or generated elementary-stream bytes, into packets: its methods
 * fill a PacketFields, BuildPacket lays out the bytes, and Put appends them to the output.
 * Continuity counters and the noise generator live in the writer, so the bytes of a packet depend
 * on the calls made before it. Repack then rewrites finished packets at another packet size.
 */
#include "tools/ts/stream_writer.h"

#include <algorithm>

#include "sim/builders.h"

namespace zuvi::ts {
namespace {

std::vector<testkit::Bytes> DescriptorBytes(const std::vector<Descriptor>& descriptors) {
    std::vector<testkit::Bytes> out;
    for (const Descriptor& d : descriptors) out.push_back(testkit::descriptor(d.tag, d.body));
    return out;
}

// A PES header's big-endian fields.
void PutBe16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The version byte every long-form section has, reserved bits ones.
uint8_t VersionByte(uint8_t version, bool current_next) {
    return static_cast<uint8_t>(0xC0 | (version & 0x1F) << 1 | (current_next ? 1 : 0));
}

// The sizes are added up first because testkit::written wants the total before the callback writes
// anything.
testkit::Bytes Joined(const std::vector<testkit::Bytes>& parts) {
    size_t size = 0;
    for (const testkit::Bytes& part : parts) size += part.size();
    return testkit::written(size, [&](psi::Writer& w) {
        for (const testkit::Bytes& part : parts) w.Bytes(part);
    });
}

// The header fields every table record has, onto the kit's builder.
template <class Builder, class Table>
Builder& Header(Builder& b, const Table& table) {
    // Returns the builder so that callers can chain the fields of their own table type.
    return b.version(table.version)
        .currentNext(table.current_next)
        .sectionNumbers(table.section_number, table.last_section_number);
}

}  // namespace

// The kit's section writer, fed from the intake's own records.
std::vector<uint8_t> SerializePat(const Pat& pat) {
    testkit::PatBuilder b;
    Header(b, pat).transportStreamId(pat.transport_stream_id);
    // A PAT without a network PID gets no such entry, rather than one with a made-up PID.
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

std::vector<uint8_t> SerializeCat(const Cat& cat) {
    const testkit::Bytes loop = Joined(DescriptorBytes(cat.descriptors));
    // The 5 bytes ahead of the descriptors are the reserved 16 bits, the version byte and the two
    // section numbers. A field added here must be added to that count too.
    return testkit::longSection(kCatTableId, testkit::written(5 + loop.size(), [&](psi::Writer& w) {
                                    w.U16(0xFFFF);  // 16 of the 18 reserved bits
                                    w.U8(VersionByte(cat.version, cat.current_next));
                                    w.U8(cat.section_number);
                                    w.U8(cat.last_section_number);
                                    w.Bytes(loop);
                                }));
}

std::vector<uint8_t> SerializeNit(const Nit& nit) {
    const testkit::Bytes loop = Joined(DescriptorBytes(nit.descriptors));
    return testkit::longSection(kNitActualTableId,
                                testkit::written(9 + loop.size(), [&](psi::Writer& w) {
                                    // The 9 fixed bytes are network_id (2), version (1), section
                                    // numbers (2) and two length fields of 2 bytes each: one
                                    // before the descriptor loop, and one of zero after it.
                                    w.U16(nit.network_id);
                                    w.U8(VersionByte(nit.version, nit.current_next));
                                    w.U8(nit.section_number);
                                    w.U8(nit.last_section_number);
                                    w.Length12(static_cast<uint16_t>(loop.size()));
                                    w.Bytes(loop);
                                    w.Length12(0);  // no transport stream
                                }));
}

// The name's bytes are copied unchanged, with no character set conversion.
Descriptor MakeNetworkNameDescriptor(const std::string& name) {
    return Descriptor{kNetworkNameDescriptorTag, std::vector<uint8_t>(name.begin(), name.end())};
}

Descriptor MakeCaDescriptor(uint16_t ca_system_id, uint16_t ca_pid,
                            std::vector<uint8_t> private_data) {
    // The 4 bytes before the private data are the system id and the PID, 2 bytes each.
    return Descriptor{kCaDescriptorTag,
                      testkit::written(4 + private_data.size(), [&](psi::Writer& w) {
                          w.U16(ca_system_id);
                          w.Pid(ca_pid);
                          w.Bytes(private_data);
                      })};
}

Descriptor MakeLanguageDescriptor(const std::string& code, uint8_t audio_type) {
    Descriptor d{kIso639LanguageTag, {}};
    // Exactly three letters are written: "en" is padded to "en " and a longer code is cut. With
    // audio_type the body is 4 bytes, one whole ISO 639 entry.
    for (size_t i = 0; i < 3; ++i) {
        d.body.push_back(static_cast<uint8_t>(i < code.size() ? code[i] : ' '));
    }
    d.body.push_back(audio_type);
    return d;
}

// Gives 7 bytes; bits of the base above the 33rd are dropped. The lowest base bit shares a byte
// with the reserved ones, hence the separate shift. A base of 90000 without random access gives 10
// 00 00 AF C8 7E 00.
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

PacketBytes BuildPacket(const PacketFields& fields) {
    PacketBytes p;
    // Filling first means that whatever the fields do not cover is already 0xFF stuffing.
    p.fill(0xFF);
    // The adaptation bit is 2 and the payload bit 1, so a packet with both has 3.
    const unsigned afc = (fields.adaptation ? 2u : 0u) | (fields.has_payload ? 1u : 0u);
    p[0] = kSyncByte;
    p[1] =
        static_cast<uint8_t>((fields.transport_error ? 0x80 : 0) |
                             (fields.payload_unit_start ? 0x40 : 0) | ((fields.pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(fields.pid);
    p[3] = static_cast<uint8_t>((fields.scrambling_control & 3) << 6 | afc << 4 |
                                (fields.continuity_counter & 0x0F));
    size_t at = 4;
    if (fields.adaptation) {
        // The field is cut to what remains after the 4-byte header and its own length byte. A
        // 7-byte field leaves the payload starting at offset 12, with 176 bytes of room.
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

// Returns the value for this packet and stores the next one, wrapping from 15 to 0. The mask keeps
// the index inside the array.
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
        // Offsets are collected in ascending order, which the binary search below relies on.
        starts.push_back(data.size());
        data.insert(data.end(), s.begin(), s.end());
    }
    size_t pos = 0;
    while (pos < data.size()) {
        PacketFields fields;
        fields.pid = pid;
        fields.continuity_counter = NextCc(pid);
        // The first section start at or after pos decides the kind of packet. With sections of 200
        // and 50 bytes, the first packet has pointer 0 and takes 183 bytes; the second starts at
        // 183, has pointer 17 and takes the remaining 67.
        const auto next = std::lower_bound(starts.begin(), starts.end(), pos);
        const size_t with_pointer = kPacketSize - 5;
        size_t take = 0;
        // The pointer byte costs one byte of payload, so a start counts only if it lies within the
        // 183 bytes left.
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
    // Worked out before the adaptation field is moved into the packet, since its size is needed
    // here.
    const size_t room = kPacketSize - 4 - (adaptation ? 1 + adaptation->size() : 0);
    fields.adaptation = std::move(adaptation);
    if (unit_start) {
        // PES header with a PTS; a length only for audio, as broadcasts do.
        const size_t pes_length = stream_id >= 0xE0 ? 0 : room - 6;
        fields.payload = {0x00, 0x00, 0x01, stream_id};
        PutBe16(fields.payload, static_cast<unsigned>(pes_length));
        fields.payload.push_back(0x80);
        // PTS only, followed by the 5 header bytes that hold it. The 33 bits are split 3, 15 and
        // 15, each group closed by a marker bit: a pts of 90000 gives 21 00 05 BF 21.
        fields.payload.push_back(0x80);
        fields.payload.push_back(0x05);
        fields.payload.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
        PutBe16(fields.payload, static_cast<unsigned>(((pts >> 14) & 0xFFFE) | 1));
        PutBe16(fields.payload, static_cast<unsigned>(((pts << 1) & 0xFFFE) | 1));
    }
    // Fills the packet exactly, so no 0xFF stuffing follows the payload. The top byte of the
    // generator is used because its low bits repeat after short periods.
    while (fields.payload.size() < room) {
        noise_ = noise_ * 1664525u + 1013904223u;
        fields.payload.push_back(static_cast<uint8_t>(noise_ >> 24));
    }
    Put(BuildPacket(fields));
}

void TsWriter::Scrambled(uint16_t pid, uint8_t scrambling_control) {
    PacketFields fields;
    fields.pid = pid;
    fields.scrambling_control = scrambling_control;
    fields.continuity_counter = NextCc(pid);
    // Draws on the same generator as EsPacket, so the order of calls changes the bytes of both.
    while (fields.payload.size() < kPacketSize - 4) {
        noise_ = noise_ * 1664525u + 1013904223u;
        fields.payload.push_back(static_cast<uint8_t>(noise_ >> 24));
    }
    Put(BuildPacket(fields));
}

void TsWriter::AdaptationOnly(uint16_t pid, std::vector<uint8_t> adaptation) {
    PacketFields fields;
    fields.pid = pid;
    // Adding 15 modulo 16 steps back to the counter last sent, without storing anything. On a PID
    // with no packet yet this gives 15, and the first payload packet follows with 0.
    fields.continuity_counter = static_cast<uint8_t>((cc_[pid & kMaxPid] + 15) & 0x0F);
    fields.has_payload = false;
    // Pads or cuts the field to 183 bytes, which with the header and length byte fills the packet.
    adaptation.resize(kPacketSize - 5, 0xFF);
    fields.adaptation = std::move(adaptation);
    Put(BuildPacket(fields));
}

void TsWriter::NullPackets(int count) {
    for (int i = 0; i < count; ++i) {
        PacketFields fields;
        fields.pid = kNullPid;
        // The payload stays empty, so BuildPacket leaves it all 0xFF.
        fields.continuity_counter = NextCc(kNullPid);
        Put(BuildPacket(fields));
    }
}

// Leaves the counters alone and need not be a whole number of packets, so what follows may no
// longer be aligned.
void TsWriter::Raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Repack(std::span<const uint8_t> packets188, size_t packet_size) {
    std::vector<uint8_t> out;
    uint32_t time_code = 0;
    // A partial packet at the end is dropped. Sizes other than 192 and 204 copy the packets
    // unchanged.
    for (size_t at = 0; at + kPacketSize <= packets188.size(); at += kPacketSize) {
        if (packet_size == 192) {
            // Big-endian, starting at zero: the second packet is preceded by 00 00 03 E8.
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
        // The same seed gives the same bytes; seed 1 makes x 0x41C67EA6, so the first byte is
        // 0xC6.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace zuvi::ts
