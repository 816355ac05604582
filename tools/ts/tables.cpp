/*
 * Turns single PSI/SI sections into plain structs, field by field. Each table parser resets its
 * output, then has ReadLongHeader check the common header and hand back a reader that stops before
 * the CRC, so the table's own loops can simply run until that reader is empty. Descriptor loops go
 * through ParseDescriptors, which copies them, except in the SDT, where they are decoded in place;
 * both word a broken loop through BrokenLoop. NetworkName and CaDescriptorsOf work afterwards on
 * the copied descriptors. Nothing is kept between calls, so joining the sections of a longer table
 * is left to the caller.
 */
#include "tools/ts/tables.h"

#include <cstdio>

#include "psi/psi_reader.h"
#include "tools/ts/dvb_text.h"
#include "tools/ts/stream_event.h"

namespace zuvi::ts {
namespace {

// Messages built with this show ids in decimal: table_id 0x42 reads as 66.
std::string Num(size_t value) { return std::to_string(value); }

// Why a descriptor loop's walk stopped short, in the loop's own terms.
std::string BrokenLoop(std::span<const uint8_t> loop, size_t at) {
    // `at` must be the start of the descriptor that failed and no greater than the loop's size, as
    // the unsigned subtraction would wrap. With one byte left there is a tag but no length to
    // quote, so this test also guards the read of loop[at + 1] below. For the loop 09 04 AA BB and
    // `at` 0, the message names tag 9 and length 4 against a loop of 4 bytes.
    if (loop.size() - at < 2) {
        return "descriptor at byte " + Num(at) + " of the loop has no length byte";
    }
    return "descriptor tag " + Num(loop[at]) + " at byte " + Num(at) + " of the loop: length " +
           Num(loop[at + 1]) + " runs past the loop's " + ByteCount(loop.size());
}

// The header every long-form section shares: table_id, its lengths
// checked, the table's id field (`id`), version_number,
// current_next_indicator and the section numbers. `min_length` is the
// smallest section_length the table can have (its fixed fields and the
// CRC). `body` is left after last_section_number, over the bytes before
// the CRC, its positions those of the section.
bool ReadLongHeader(std::span<const uint8_t> s, uint8_t table_id, const char* table,
                    size_t min_length, TableVersion& out, uint16_t& id, psi::Reader& body,
                    std::string& error) {
    const std::string name = table;
    psi::Reader r(s);
    const uint8_t read_id = r.U8();
    const uint16_t flags = r.U16();
    // Checked before the values are used, since a section under 3 bytes cannot supply both reads.
    if (!r.Ok()) {
        error = name + ": " + ByteCount(s.size()) + (s.size() == 1 ? " is" : " are") +
                " too few for a section header";
        return false;
    }
    if (read_id != table_id) {
        error = name + ": table_id " + Num(read_id) + " where " + Num(table_id) + " belongs";
        return false;
    }
    if ((flags & 0x8000) == 0) {
        error = name + ": section_syntax_indicator is 0";
        return false;
    }
    const size_t length = flags & 0x0FFF;
    // section_length counts the bytes after itself, hence the 3 for table_id and the length field.
    // The match must be exact, so stuffing after the CRC is refused as well as a cut section.
    if (length + 3 != s.size()) {
        error = name + ": section_length " + Num(length) + " does not match the " + Num(s.size()) +
                "-byte section";
        return false;
    }
    if (length > 1021) {
        error = name + ": section_length " + Num(length) + " exceeds 1021";
        return false;
    }
    // Together with the size match above, this lets the callers read their fixed fields without
    // further checks. It also keeps the subtraction of the CRC's 4 bytes below from wrapping: the
    // smallest minimum passed, 9, means a section of at least 12 bytes.
    if (length < min_length) {
        error = name + ": section_length " + Num(length) + " is below the " + Num(min_length) +
                " its fixed fields need";
        return false;
    }
    // The new reader starts at the section's first byte and skips the 3 already read, rather than
    // starting after them, so that positions in later messages count from table_id.
    body = psi::Reader(s.first(s.size() - 4));
    body.Skip(3);
    id = body.U16();
    const uint8_t versioning = body.U8();
    // The version sits between two reserved bits and the current_next bit. For 0xC3 the shift
    // gives 0x61 and the mask 1, so version 1, with the low bit saying it is current.
    out.version = static_cast<uint8_t>((versioning >> 1) & 0x1F);
    out.current_next = (versioning & 1) != 0;
    out.section_number = body.U8();
    out.last_section_number = body.U8();
    // Numbers count from 0, so a table of one section has 0 in both and passes.
    if (out.section_number > out.last_section_number) {
        error = name + ": section_number " + Num(out.section_number) +
                " above last_section_number " + Num(out.last_section_number);
        return false;
    }
    return true;
}

}  // namespace

bool ParseDescriptors(std::span<const uint8_t> loop, std::vector<Descriptor>& out,
                      std::string& error) {
    out.clear();
    psi::DescriptorIterator walk(loop);
    psi::Descriptor view;
    size_t at = 0;
    while (walk.Next(view)) {
        // The body is copied into a vector, so the result does not depend on the section's buffer
        // staying alive.
        out.push_back(
            Descriptor{view.tag, std::vector<uint8_t>(view.body.begin(), view.body.end())});
        // Remembers where the next descriptor starts; if that one fails, this is the offset the
        // message needs. It stays 0 when the very first is broken.
        at = walk.Position();
    }
    if (!walk.Ok()) {
        error = BrokenLoop(loop, at);
        return false;
    }
    return true;
}

bool ParsePat(std::span<const uint8_t> s, Pat& out, std::string& error) {
    out = Pat{};
    psi::Reader r;
    // transport_stream_id, version byte, two section numbers, CRC.
    if (!ReadLongHeader(s, kPatTableId, "PAT", 9, out, out.transport_stream_id, r, error)) {
        return false;
    }
    // What is left is section_length minus 9: a length of 13 holds one entry, 14 is refused. Past
    // this check the loop below always finds a whole entry.
    if (r.Left() % 4 != 0) {
        error = "PAT: " + ByteCount(r.Left()) + " of programs are not whole 4-byte entries";
        return false;
    }
    while (!r.AtEnd()) {
        const uint16_t number = r.U16();
        const uint16_t pid = r.Pid();
        // Program number 0 marks the network PID instead of a program. Should it occur twice the
        // later one wins, while repeated program numbers are all kept.
        if (number == 0) {
            out.network_pid = pid;
        } else {
            out.programs.push_back(PatProgram{number, pid});
        }
    }
    return true;
}

bool ParsePmt(std::span<const uint8_t> s, Pmt& out, std::string& error) {
    out = Pmt{};
    psi::Reader r;
    // program_number, version byte, two section numbers, PCR_PID,
    // program_info_length, CRC.
    if (!ReadLongHeader(s, kPmtTableId, "PMT", 13, out, out.program_number, r, error)) {
        return false;
    }
    out.pcr_pid = r.Pid();
    const size_t program_info_length = r.Length12();
    // Tested before Bytes is called, so the message can give both the length claimed and the room
    // there is.
    if (program_info_length > r.Left()) {
        error = "PMT: program_info_length " + Num(program_info_length) + " runs past the " +
                ByteCount(r.Left()) + " before the CRC";
        return false;
    }
    std::string why;
    if (!ParseDescriptors(r.Bytes(program_info_length), out.program_descriptors, why)) {
        error = "PMT program descriptors: " + why;
        return false;
    }
    while (!r.AtEnd()) {
        // An entry's fixed part is stream_type, PID and ES_info_length, 1 + 2 + 2 bytes. An
        // ES_info_length of 0 is valid and gives a stream without descriptors.
        if (r.Left() < 5) {
            error = "PMT: stream entry at byte " + Num(r.Position()) + " has only " +
                    Num(r.Left()) + " of its 5 bytes before the CRC";
            return false;
        }
        PmtStream stream;
        stream.stream_type = r.U8();
        stream.pid = r.Pid();
        const size_t es_info_length = r.Length12();
        if (es_info_length > r.Left()) {
            error = "PMT: stream PID " + Num(stream.pid) + ": ES_info_length " +
                    Num(es_info_length) + " runs past the " + ByteCount(r.Left()) +
                    " before the CRC";
            return false;
        }
        if (!ParseDescriptors(r.Bytes(es_info_length), stream.descriptors, why)) {
            error = "PMT stream PID " + Num(stream.pid) + " descriptors: " + why;
            return false;
        }
        out.streams.push_back(std::move(stream));
    }
    return true;
}

namespace {

// The service descriptor's type, provider and name, when its lengths hold.
void ReadServiceDescriptor(std::span<const uint8_t> body, SdtService& service) {
    // Reads a type byte, then two strings each led by its length: 01 03 "ABC" 02 "XY" gives type
    // 1, provider ABC and name XY. The fields are set only after all reads succeed, so a
    // descriptor with bad inner lengths changes nothing in `service` and does not fail the
    // section.
    psi::Reader r(body);
    const uint8_t type = r.U8();
    const std::span<const uint8_t> provider = r.Bytes(r.U8());
    const std::span<const uint8_t> name = r.Bytes(r.U8());
    if (!r.Ok()) return;
    service.service_type = type;
    service.provider = DvbText(provider);
    service.name = DvbText(name);
}

}  // namespace

bool ParseSdt(std::span<const uint8_t> s, Sdt& out, std::string& error) {
    out = Sdt{};
    psi::Reader r;
    // transport_stream_id, version byte, two section numbers,
    // original_network_id, a reserved byte, CRC.
    if (!ReadLongHeader(s, kSdtActualTableId, "SDT", 12, out, out.transport_stream_id, r, error)) {
        return false;
    }
    out.original_network_id = r.U16();
    r.Skip(1);
    while (!r.AtEnd()) {
        if (r.Left() < 5) {
            error = "SDT: service entry at byte " + Num(r.Position()) + " has only " +
                    Num(r.Left()) + " of its 5 bytes before the CRC";
            return false;
        }
        SdtService service;
        service.service_id = r.U16();
        r.Skip(1);  // EIT flags
        const size_t loop_length = r.Length12();
        if (loop_length > r.Left()) {
            error = "SDT: service " + Num(service.service_id) + ": descriptors_loop_length " +
                    Num(loop_length) + " runs past the CRC";
            return false;
        }
        const std::span<const uint8_t> loop = r.Bytes(loop_length);
        psi::DescriptorIterator walk(loop);
        psi::Descriptor d;
        size_t walked = 0;
        // Same walk as in ParseDescriptors, but without copies, as only the service descriptor is
        // wanted. If a service has several, the last readable one decides its names.
        while (walk.Next(d)) {
            walked = walk.Position();
            if (d.tag == kServiceDescriptorTag) ReadServiceDescriptor(d.body, service);
        }
        if (!walk.Ok()) {
            error = "SDT service " + Num(service.service_id) +
                    " descriptors: " + BrokenLoop(loop, walked);
            return false;
        }
        out.services.push_back(std::move(service));
    }
    return true;
}

bool ParseCat(std::span<const uint8_t> s, Cat& out, std::string& error) {
    out = Cat{};
    psi::Reader r;
    // Takes the header's id field, which carries nothing in this table, and is then dropped.
    uint16_t reserved = 0;
    // 18 reserved bits, version byte, two section numbers, CRC.
    if (!ReadLongHeader(s, kCatTableId, "CAT", 9, out, reserved, r, error)) return false;
    std::string why;
    // The CAT has no loop length field: its descriptors fill everything up to the CRC.
    if (!ParseDescriptors(r.Bytes(r.Left()), out.descriptors, why)) {
        error = "CAT descriptors: " + why;
        return false;
    }
    return true;
}

bool ParseNit(std::span<const uint8_t> s, Nit& out, std::string& error) {
    out = Nit{};
    psi::Reader r;
    // network_id, version byte, two section numbers, the two loop lengths, CRC.
    if (!ReadLongHeader(s, kNitActualTableId, "NIT", 13, out, out.network_id, r, error)) {
        return false;
    }
    const size_t network_length = r.Length12();
    // The 2 is the size of the second length field, which follows the descriptors. At the minimum
    // section_length of 13, 2 bytes are left here, so only a network length of 0 passes.
    if (network_length + 2 > r.Left()) {
        error = "NIT: network_descriptors_length " + Num(network_length) + " leaves no room for " +
                "the transport_stream_loop_length before the CRC";
        return false;
    }
    std::string why;
    if (!ParseDescriptors(r.Bytes(network_length), out.descriptors, why)) {
        error = "NIT network descriptors: " + why;
        return false;
    }
    const size_t loop_length = r.Length12();
    // Must match exactly, not just fit, because this loop is the last thing before the CRC.
    if (loop_length != r.Left()) {
        error = "NIT: transport_stream_loop_length " + Num(loop_length) + " where " +
                ByteCount(r.Left()) + " left before the CRC";
        return false;
    }
    return true;
}

std::optional<std::string> NetworkName(const Nit& nit) {
    for (const Descriptor& d : nit.descriptors) {
        // A descriptor with an empty body still counts as found, so the caller gets a value rather
        // than nullopt.
        if (d.tag == kNetworkNameDescriptorTag) return DvbText(d.body);
    }
    return std::nullopt;
}

bool DecodeCaDescriptor(const Descriptor& d, CaDescriptor& out, std::string& error) {
    if (d.tag != kCaDescriptorTag) {
        error = "descriptor tag " + Num(d.tag) + " is not a CA descriptor";
        return false;
    }
    // `out` is written only after both checks, so a refused descriptor leaves it as it was. A body
    // of exactly 4 bytes is valid and gives empty private data.
    if (d.body.size() < 4) {
        error = "CA descriptor of " + ByteCount(d.body.size()) + ", below its 4 fixed bytes";
        return false;
    }
    psi::Reader r(d.body);
    out.ca_system_id = r.U16();
    out.ca_pid = r.Pid();
    const std::span<const uint8_t> rest = r.Bytes(r.Left());
    out.private_data.assign(rest.begin(), rest.end());
    return true;
}

std::vector<CaDescriptor> CaDescriptorsOf(const std::vector<Descriptor>& descriptors) {
    std::vector<CaDescriptor> result;
    for (const Descriptor& d : descriptors) {
        CaDescriptor ca;
        std::string ignored;
        // The tag is tested first so that other descriptors are passed over without building an
        // error message. The order of the list is kept, and so are duplicates.
        if (d.tag == kCaDescriptorTag && DecodeCaDescriptor(d, ca, ignored)) {
            result.push_back(std::move(ca));
        }
    }
    return result;
}

std::string CaSystemRange(uint16_t id) {
    if (id == 0) return "reserved";
    if (id < 0x0100) return "standardised systems";
    if (id >= 0xFF00) return "user defined";
    char range[40];
    // Only ids 0x0100 to 0xFEFF get here, so the high byte takes two hex digits and the text
    // always fits the buffer. For 0x0604 the result is "allocated range 0x0600-0x06FF".
    std::snprintf(range, sizeof range, "allocated range 0x%02X00-0x%02XFF", id >> 8, id >> 8);
    return range;
}

}  // namespace zuvi::ts
