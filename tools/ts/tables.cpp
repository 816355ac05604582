#include "tools/ts/tables.h"

#include <cstdio>

#include "psi/psi_reader.h"
#include "tools/ts/dvb_text.h"
#include "tools/ts/stream_event.h"

namespace zuvi::ts {
namespace {

std::string Num(size_t value) { return std::to_string(value); }

uint16_t Be16(std::span<const uint8_t> s, size_t at) { return psi::Be16(s.data() + at); }
uint16_t Pid13(std::span<const uint8_t> s, size_t at) { return psi::Pid13(s.data() + at); }
uint16_t Length12(std::span<const uint8_t> s, size_t at) { return psi::Low12(s.data() + at); }

// Why a descriptor loop's walk stopped short, in the loop's own terms.
std::string BrokenLoop(std::span<const uint8_t> loop, size_t at) {
    if (loop.size() - at < 2) {
        return "descriptor at byte " + Num(at) + " of the loop has no length byte";
    }
    return "descriptor tag " + Num(loop[at]) + " at byte " + Num(at) + " of the loop: length " +
           Num(loop[at + 1]) + " runs past the loop's " + ByteCount(loop.size());
}

// The header every long-form section shares. `min_length` is the smallest
// section_length the table can have (its fixed fields and the CRC).
bool CheckLongHeader(std::span<const uint8_t> s, uint8_t table_id, const char* table,
                     size_t min_length, std::string& error) {
    const std::string name = table;
    if (s.size() < 3) {
        error = name + ": " + ByteCount(s.size()) + (s.size() == 1 ? " is" : " are") +
                " too few for a section header";
        return false;
    }
    if (s[0] != table_id) {
        error = name + ": table_id " + Num(s[0]) + " where " + Num(table_id) + " belongs";
        return false;
    }
    if ((s[1] & 0x80) == 0) {
        error = name + ": section_syntax_indicator is 0";
        return false;
    }
    const size_t length = Length12(s, 1);
    if (length + 3 != s.size()) {
        error = name + ": section_length " + Num(length) + " does not match the " + Num(s.size()) +
                "-byte section";
        return false;
    }
    if (length > 1021) {
        error = name + ": section_length " + Num(length) + " exceeds 1021";
        return false;
    }
    if (length < min_length) {
        error = name + ": section_length " + Num(length) + " is below the " + Num(min_length) +
                " its fixed fields need";
        return false;
    }
    return true;
}

// version_number, current_next_indicator and the section numbers, which
// every long-form table has at the same place.
template <class Table>
bool ReadVersioning(std::span<const uint8_t> s, const char* table, Table& out,
                    std::string& error) {
    out.version = static_cast<uint8_t>((s[5] >> 1) & 0x1F);
    out.current_next = (s[5] & 1) != 0;
    out.section_number = s[6];
    out.last_section_number = s[7];
    if (out.section_number > out.last_section_number) {
        error = std::string(table) + ": section_number " + Num(out.section_number) +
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
        out.push_back(
            Descriptor{view.tag, std::vector<uint8_t>(view.body.begin(), view.body.end())});
        at = walk.Position();
    }
    if (!walk.Ok()) {
        error = BrokenLoop(loop, at);
        return false;
    }
    return true;
}

bool ParsePat(std::span<const uint8_t> s, Pat& out, std::string& error) {
    // transport_stream_id, version byte, two section numbers, CRC.
    if (!CheckLongHeader(s, kPatTableId, "PAT", 9, error)) return false;
    out = Pat{};
    out.transport_stream_id = Be16(s, 3);
    if (!ReadVersioning(s, "PAT", out, error)) return false;
    const size_t end = s.size() - 4;
    if ((end - 8) % 4 != 0) {
        error = "PAT: " + ByteCount(end - 8) + " of programs are not whole 4-byte entries";
        return false;
    }
    for (size_t at = 8; at < end; at += 4) {
        const uint16_t number = Be16(s, at);
        const uint16_t pid = Pid13(s, at + 2);
        if (number == 0) {
            out.network_pid = pid;
        } else {
            out.programs.push_back(PatProgram{number, pid});
        }
    }
    return true;
}

bool ParsePmt(std::span<const uint8_t> s, Pmt& out, std::string& error) {
    // program_number, version byte, two section numbers, PCR_PID,
    // program_info_length, CRC.
    if (!CheckLongHeader(s, kPmtTableId, "PMT", 13, error)) return false;
    out = Pmt{};
    out.program_number = Be16(s, 3);
    if (!ReadVersioning(s, "PMT", out, error)) return false;
    out.pcr_pid = Pid13(s, 8);
    const size_t end = s.size() - 4;
    const size_t program_info_length = Length12(s, 10);
    if (program_info_length > end - 12) {
        error = "PMT: program_info_length " + Num(program_info_length) + " runs past the " +
                ByteCount(end - 12) + " before the CRC";
        return false;
    }
    std::string why;
    if (!ParseDescriptors(s.subspan(12, program_info_length), out.program_descriptors, why)) {
        error = "PMT program descriptors: " + why;
        return false;
    }
    size_t at = 12 + program_info_length;
    while (at < end) {
        if (end - at < 5) {
            error = "PMT: stream entry at byte " + Num(at) + " has only " + Num(end - at) +
                    " of its 5 bytes before the CRC";
            return false;
        }
        PmtStream stream;
        stream.stream_type = s[at];
        stream.pid = Pid13(s, at + 1);
        const size_t es_info_length = Length12(s, at + 3);
        if (es_info_length > end - at - 5) {
            error = "PMT: stream PID " + Num(stream.pid) + ": ES_info_length " +
                    Num(es_info_length) + " runs past the " + ByteCount(end - at - 5) +
                    " before the CRC";
            return false;
        }
        if (!ParseDescriptors(s.subspan(at + 5, es_info_length), stream.descriptors, why)) {
            error = "PMT stream PID " + Num(stream.pid) + " descriptors: " + why;
            return false;
        }
        out.streams.push_back(std::move(stream));
        at += 5 + es_info_length;
    }
    return true;
}

bool ParseSdt(std::span<const uint8_t> s, Sdt& out, std::string& error) {
    // transport_stream_id, version byte, two section numbers,
    // original_network_id, a reserved byte, CRC.
    if (!CheckLongHeader(s, kSdtActualTableId, "SDT", 12, error)) return false;
    out = Sdt{};
    out.transport_stream_id = Be16(s, 3);
    if (!ReadVersioning(s, "SDT", out, error)) return false;
    out.original_network_id = Be16(s, 8);
    const size_t end = s.size() - 4;
    size_t at = 11;
    while (at < end) {
        if (end - at < 5) {
            error = "SDT: service entry at byte " + Num(at) + " has only " + Num(end - at) +
                    " of its 5 bytes before the CRC";
            return false;
        }
        SdtService service;
        service.service_id = Be16(s, at);
        const size_t loop_length = Length12(s, at + 3);
        if (loop_length > end - at - 5) {
            error = "SDT: service " + Num(service.service_id) + ": descriptors_loop_length " +
                    Num(loop_length) + " runs past the CRC";
            return false;
        }
        const std::span<const uint8_t> loop = s.subspan(at + 5, loop_length);
        psi::DescriptorIterator walk(loop);
        psi::Descriptor d;
        size_t walked = 0;
        while (walk.Next(d)) {
            walked = walk.Position();
            if (d.tag != kServiceDescriptorTag || d.body.size() < 3) continue;
            const size_t provider_length = d.body[1];
            if (2 + provider_length >= d.body.size()) continue;
            const size_t name_length = d.body[2 + provider_length];
            if (3 + provider_length + name_length > d.body.size()) continue;
            service.service_type = d.body[0];
            service.provider = DvbText(d.body.subspan(2, provider_length));
            service.name = DvbText(d.body.subspan(3 + provider_length, name_length));
        }
        if (!walk.Ok()) {
            error = "SDT service " + Num(service.service_id) +
                    " descriptors: " + BrokenLoop(loop, walked);
            return false;
        }
        out.services.push_back(std::move(service));
        at += 5 + loop_length;
    }
    return true;
}

bool ParseCat(std::span<const uint8_t> s, Cat& out, std::string& error) {
    // 18 reserved bits, version byte, two section numbers, CRC.
    if (!CheckLongHeader(s, kCatTableId, "CAT", 9, error)) return false;
    out = Cat{};
    if (!ReadVersioning(s, "CAT", out, error)) return false;
    std::string why;
    if (!ParseDescriptors(s.subspan(8, s.size() - 12), out.descriptors, why)) {
        error = "CAT descriptors: " + why;
        return false;
    }
    return true;
}

bool ParseNit(std::span<const uint8_t> s, Nit& out, std::string& error) {
    // network_id, version byte, two section numbers, the two loop lengths, CRC.
    if (!CheckLongHeader(s, kNitActualTableId, "NIT", 13, error)) return false;
    out = Nit{};
    out.network_id = Be16(s, 3);
    if (!ReadVersioning(s, "NIT", out, error)) return false;
    const size_t end = s.size() - 4;
    const size_t network_length = Length12(s, 8);
    if (network_length + 2 > end - 10) {
        error = "NIT: network_descriptors_length " + Num(network_length) + " leaves no room for " +
                "the transport_stream_loop_length before the CRC";
        return false;
    }
    std::string why;
    if (!ParseDescriptors(s.subspan(10, network_length), out.descriptors, why)) {
        error = "NIT network descriptors: " + why;
        return false;
    }
    const size_t loop_at = 10 + network_length;
    const size_t loop_length = Length12(s, loop_at);
    if (loop_length != end - loop_at - 2) {
        error = "NIT: transport_stream_loop_length " + Num(loop_length) + " where " +
                ByteCount(end - loop_at - 2) + " left before the CRC";
        return false;
    }
    return true;
}

std::optional<std::string> NetworkName(const Nit& nit) {
    for (const Descriptor& d : nit.descriptors) {
        if (d.tag == kNetworkNameDescriptorTag) return DvbText(d.body);
    }
    return std::nullopt;
}

bool DecodeCaDescriptor(const Descriptor& d, CaDescriptor& out, std::string& error) {
    if (d.tag != kCaDescriptorTag) {
        error = "descriptor tag " + Num(d.tag) + " is not a CA descriptor";
        return false;
    }
    if (d.body.size() < 4) {
        error = "CA descriptor of " + ByteCount(d.body.size()) + ", below its 4 fixed bytes";
        return false;
    }
    out.ca_system_id = Be16(d.body, 0);
    out.ca_pid = Pid13(d.body, 2);
    out.private_data.assign(d.body.begin() + 4, d.body.end());
    return true;
}

std::vector<CaDescriptor> CaDescriptorsOf(const std::vector<Descriptor>& descriptors) {
    std::vector<CaDescriptor> result;
    for (const Descriptor& d : descriptors) {
        CaDescriptor ca;
        std::string ignored;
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
    std::snprintf(range, sizeof range, "allocated range 0x%02X00-0x%02XFF", id >> 8, id >> 8);
    return range;
}

}  // namespace zuvi::ts
