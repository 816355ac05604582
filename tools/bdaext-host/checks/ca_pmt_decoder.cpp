#include "tools/bdaext-host/checks/ca_pmt_decoder.h"

#include <cstdio>

#include "psi/psi_reader.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

namespace {

// The object's fields through one bounded reader; the first read that runs
// out names its field and where it starts.
class Fields {
public:
    Fields(std::span<const uint8_t> bytes, std::string& error)
        : reader_(bytes), size_(bytes.size()), error_(error) {}

    bool AtEnd() const { return reader_.AtEnd(); }
    template <typename T>
    bool Read(T (psi::Reader::*read)(), T& value, const char* field) {
        const size_t at = reader_.Position();
        value = (reader_.*read)();
        return reader_.Ok() || Short(at, field);
    }
    bool Bytes(size_t n, std::span<const uint8_t>& value, const char* field) {
        const size_t at = reader_.Position();
        value = reader_.Bytes(n);
        return reader_.Ok() || Short(at, field);
    }

private:
    bool Short(size_t at, const char* field) {
        error_ = std::string(field) + " runs past the end of the object (byte " +
                 std::to_string(at) + " of " + std::to_string(size_) + ")";
        return false;
    }

    psi::Reader reader_;
    size_t size_;
    std::string& error_;
};

bool DecodeDescriptors(std::span<const uint8_t> loop, std::vector<CaPmtDescriptor>& out,
                       const char* where, std::string& error) {
    Fields f(loop, error);
    while (!f.AtEnd()) {
        CaPmtDescriptor d;
        uint8_t length = 0;
        std::span<const uint8_t> body;
        if (!f.Read(&psi::Reader::U8, d.tag, where) || !f.Read(&psi::Reader::U8, length, where) ||
            !f.Bytes(length, body, where)) {
            return false;
        }
        d.body.assign(body.begin(), body.end());
        if (d.tag == 0x09 && body.size() >= 4) {
            d.is_ca = true;
            d.ca_system_id = psi::Be16(body.data());
            d.ca_pid = psi::Pid13(body.data() + 2);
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

bool DecodeCaPmt(std::span<const uint8_t> bytes, CaPmt& out, std::string& error) {
    out = CaPmt{};
    Fields f(bytes, error);
    uint8_t version_byte = 0;
    if (!f.Read(&psi::Reader::U8, out.list_management, "ca_pmt_list_management") ||
        !f.Read(&psi::Reader::U16, out.program_number, "program_number") ||
        !f.Read(&psi::Reader::U8, version_byte, "version_number") ||
        !f.Read(&psi::Reader::Length12, out.program_info_length, "program_info_length")) {
        return false;
    }
    out.version = static_cast<uint8_t>((version_byte >> 1) & 0x1F);
    out.current_next = (version_byte & 1) != 0;
    if (out.program_info_length > 0) {
        std::span<const uint8_t> info;
        if (!f.Bytes(out.program_info_length, info, "program_info")) return false;
        out.cmd_id = info[0];
        if (!DecodeDescriptors(info.subspan(1), out.descriptors, "a program-level descriptor",
                               error)) {
            return false;
        }
    }
    while (!f.AtEnd()) {
        CaPmtStream s;
        if (!f.Read(&psi::Reader::U8, s.stream_type, "stream_type") ||
            !f.Read(&psi::Reader::Pid, s.pid, "elementary_PID") ||
            !f.Read(&psi::Reader::Length12, s.es_info_length, "ES_info_length")) {
            return false;
        }
        if (s.es_info_length > 0) {
            std::span<const uint8_t> info;
            if (!f.Bytes(s.es_info_length, info, "ES_info")) return false;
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
