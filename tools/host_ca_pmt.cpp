/*
 * Decodes a CA PMT object into a CaPmt and renders it as JSON fields or as text lines. A
 * bounds-checked reader walks the header, the optional program-level block and then stream entries
 * until the bytes run out; the same descriptor code serves both levels. The first field that does
 * not fit ends the decoding with an error text and a partly filled result. A command id is present
 * only where the length field before it was above zero, and both renderers leave it out otherwise.
 */
#include "tools/host_ca_pmt.h"

#include <cstdio>

#include "tools/host_format.h"

namespace zuvi::host {

namespace {

// A cursor over borrowed bytes: a read either moves past the whole field or leaves the position
// alone and writes an error naming the field. The caller's buffer must outlive the reader and the
// spans it hands out.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // Cannot wrap below zero, because the reads compare against it before they move pos_.
    size_t Left() const { return bytes_.size() - pos_; }
    bool U8(uint8_t& value, const char* field, std::string& error) {
        if (Left() < 1) return Short(field, error);
        value = bytes_[pos_++];
        return true;
    }
    bool U16(uint16_t& value, const char* field, std::string& error) {
        if (Left() < 2) return Short(field, error);
        // Big-endian: the bytes 12 34 give 0x1234.
        value = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Take(size_t n, std::span<const uint8_t>& out, const char* field, std::string& error) {
        if (Left() < n) return Short(field, error);
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

private:
    bool Short(const char* field, std::string& error) {
        error = std::string(field) + " runs past the end of the object (byte " +
                std::to_string(pos_) + " of " + std::to_string(bytes_.size()) + ")";
        return false;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Splits a descriptor loop into tag, length and body; `where` names the level in an error. The
// descriptors must fill the loop exactly: a single trailing byte or a length past the end fails,
// and descriptors decoded before that stay in `out`. An empty loop succeeds.
bool DecodeDescriptors(std::span<const uint8_t> loop, std::vector<CaPmtDescriptor>& out,
                       const char* where, std::string& error) {
    Reader r(loop);
    while (r.Left() > 0) {
        CaPmtDescriptor d;
        uint8_t length = 0;
        std::span<const uint8_t> body;
        if (!r.U8(d.tag, where, error) || !r.U8(length, where, error) ||
            !r.Take(length, body, where, error)) {
            return false;
        }
        d.body.assign(body.begin(), body.end());
        // A tag 0x09 body under four bytes is kept as a plain descriptor. So is_ca guarantees that
        // both ids were read and that body.begin() + 4, which the renderers use, is within the
        // body.
        if (d.tag == 0x09 && body.size() >= 4) {
            d.is_ca = true;
            d.ca_system_id = static_cast<uint16_t>((body[0] << 8) | body[1]);
            // The top three bits are not part of the 13-bit PID: E1 00 gives 0x0100.
            d.ca_pid = static_cast<uint16_t>(((body[2] & 0x1F) << 8) | body[3]);
        }
        out.push_back(std::move(d));
    }
    return true;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char text[4];
    for (const uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        std::snprintf(text, sizeof text, "%02X", b);
        out += text;
    }
    return out;
}

std::string DescriptorsJson(const std::vector<CaPmtDescriptor>& descriptors) {
    JsonArray array;
    for (const CaPmtDescriptor& d : descriptors) {
        JsonObject o;
        o.Int("tag", d.tag);
        if (d.is_ca) {
            o.Int("ca_system_id", d.ca_system_id).Int("ca_pid", d.ca_pid);
            // The first four bytes are already shown as the two ids; a body of exactly four gives
            // an empty string here.
            std::vector<uint8_t> priv(d.body.begin() + 4, d.body.end());
            o.Str("private_data", HexBytes(priv));
        } else {
            o.Str("body", HexBytes(d.body));
        }
        array.Raw(o.Text());
    }
    return array.Text();
}

void DescriptorLines(const std::vector<CaPmtDescriptor>& descriptors, const std::string& indent,
                     std::vector<std::string>& lines) {
    for (const CaPmtDescriptor& d : descriptors) {
        if (d.is_ca) {
            std::string line = indent + "CA_descriptor CA_system_ID " + Hex16(d.ca_system_id) +
                               " CA_PID " + Hex16(d.ca_pid);
            if (d.body.size() > 4) {
                line +=
                    " private " + HexBytes(std::vector<uint8_t>(d.body.begin() + 4, d.body.end()));
            }
            lines.push_back(line);
        } else {
            lines.push_back(indent + "descriptor tag " + Hex8(d.tag) + ": " + HexBytes(d.body));
        }
    }
}

}  // namespace

// Clears `out` first, so nothing of an earlier object remains. On false, `error` names the field
// that ran short and `out` holds what was decoded up to there.
bool DecodeCaPmt(std::span<const uint8_t> bytes, CaPmt& out, std::string& error) {
    out = CaPmt{};
    Reader r(bytes);
    uint8_t version_byte = 0;
    uint16_t pil = 0;
    if (!r.U8(out.list_management, "ca_pmt_list_management", error) ||
        !r.U16(out.program_number, "program_number", error) ||
        !r.U8(version_byte, "version_number", error) || !r.U16(pil, "program_info_length", error)) {
        return false;
    }
    // The version sits in bits 1 to 5 and current_next in bit 0: a byte of C7 gives version 3,
    // current.
    out.version = static_cast<uint8_t>((version_byte >> 1) & 0x1F);
    out.current_next = (version_byte & 1) != 0;
    // The length is the low 12 bits: F0 07 gives 7.
    out.program_info_length = pil & 0x0FFF;
    if (out.program_info_length > 0) {
        std::span<const uint8_t> info;
        if (!r.Take(out.program_info_length, info, "program_info", error)) return false;
        // The length covers the command id as well: 7 means one command byte and six descriptor
        // bytes. With a length above zero and a successful Take, info[0] exists.
        out.cmd_id = info[0];
        if (!DecodeDescriptors(info.subspan(1), out.descriptors, "a program-level descriptor",
                               error)) {
            return false;
        }
    }
    // Nothing counts the streams, so they run to the end of the object; one to four bytes left
    // over fail as a stream entry cut short.
    while (r.Left() > 0) {
        CaPmtStream s;
        uint16_t pid = 0;
        uint16_t esl = 0;
        if (!r.U8(s.stream_type, "stream_type", error) || !r.U16(pid, "elementary_PID", error) ||
            !r.U16(esl, "ES_info_length", error)) {
            return false;
        }
        s.pid = pid & 0x1FFF;
        s.es_info_length = esl & 0x0FFF;
        if (s.es_info_length > 0) {
            std::span<const uint8_t> info;
            if (!r.Take(s.es_info_length, info, "ES_info", error)) return false;
            s.cmd_id = info[0];
            if (!DecodeDescriptors(info.subspan(1), s.descriptors, "a stream descriptor", error)) {
                return false;
            }
        }
        out.streams.push_back(std::move(s));
    }
    return true;
}

const char* ListManagementName(uint8_t value) {
    switch (value) {
        case 0:
            return "more";
        case 1:
            return "first";
        case 2:
            return "last";
        case 3:
            return "only";
        case 4:
            return "add";
        case 5:
            return "update";
        default:
            return "reserved";
    }
}

const char* CaPmtCmdName(uint8_t value) {
    switch (value) {
        case 1:
            return "ok_descrambling";
        case 2:
            return "ok_mmi";
        case 3:
            return "query";
        case 4:
            return "not_selected";
        default:
            return "reserved";
    }
}

void AddCaPmtFields(const CaPmt& pmt, JsonObject& json) {
    json.Int("list_management", pmt.list_management)
        .Str("list_management_name", ListManagementName(pmt.list_management))
        .Int("program", pmt.program_number)
        .Int("version", pmt.version)
        .Bool("current_next", pmt.current_next)
        .Int("program_info_length", pmt.program_info_length);
    // Left out rather than written as 0, so a missing command id stays distinct from a reserved
    // value.
    if (pmt.cmd_id) json.Int("ca_pmt_cmd_id", *pmt.cmd_id);
    json.Raw("descriptors", DescriptorsJson(pmt.descriptors));
    JsonArray streams;
    for (const CaPmtStream& s : pmt.streams) {
        JsonObject o;
        o.Int("stream_type", s.stream_type)
            .Int("pid", s.pid)
            .Int("es_info_length", s.es_info_length);
        if (s.cmd_id) o.Int("ca_pmt_cmd_id", *s.cmd_id);
        o.Raw("descriptors", DescriptorsJson(s.descriptors));
        streams.Raw(o.Text());
    }
    json.Raw("streams", streams.Text());
}

std::vector<std::string> CaPmtLines(const CaPmt& pmt) {
    std::vector<std::string> lines;
    lines.push_back("ca_pmt_list_management " + Hex8(pmt.list_management) + " (" +
                    ListManagementName(pmt.list_management) + "), program_number " +
                    std::to_string(pmt.program_number) + ", version " +
                    std::to_string(pmt.version) + (pmt.current_next ? ", current" : ", next"));
    std::string info = "program_info_length " + std::to_string(pmt.program_info_length);
    if (pmt.cmd_id) {
        info += ", ca_pmt_cmd_id " + Hex8(*pmt.cmd_id) + " (" + CaPmtCmdName(*pmt.cmd_id) + ")";
    }
    lines.push_back(info);
    DescriptorLines(pmt.descriptors, "  ", lines);
    for (const CaPmtStream& s : pmt.streams) {
        std::string line = "stream type " + Hex8(s.stream_type) + " PID " + Hex16(s.pid) +
                           ", ES_info_length " + std::to_string(s.es_info_length);
        if (s.cmd_id) {
            line += ", ca_pmt_cmd_id " + Hex8(*s.cmd_id) + " (" + CaPmtCmdName(*s.cmd_id) + ")";
        }
        lines.push_back(line);
        DescriptorLines(s.descriptors, "  ", lines);
    }
    return lines;
}

}  // namespace zuvi::host
