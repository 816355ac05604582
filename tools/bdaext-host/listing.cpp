#include "tools/bdaext-host/listing.h"

#include <cstdio>

#include "tools/bdaext-host/number_format.h"
#include "tools/ts/stream_kind.h"

namespace zuvi::host {

namespace {

std::string CaList(const std::vector<ts::Descriptor>& descriptors, JsonArray& json) {
    std::string text;
    for (const ts::CaDescriptor& ca : ts::CaDescriptorsOf(descriptors)) {
        const std::string range = ts::CaSystemRange(ca.ca_system_id);
        JsonObject o;
        o.Int("ca_system_id", ca.ca_system_id).Int("ca_pid", ca.ca_pid).Str("range", range);
        json.Raw(o.Text());
        text += (text.empty() ? "" : ", ") + std::string("CA_system_ID ") + Hex16(ca.ca_system_id) +
                " (" + range + ") CA_PID " + Hex16(ca.ca_pid);
    }
    return text;
}

void AddStreams(const ts::Pmt& pmt, Event& e) {
    JsonArray streams;
    for (const ts::PmtStream& s : pmt.streams) {
        JsonArray sca;
        const std::string sca_text = CaList(s.descriptors, sca);
        const std::string language = ts::StreamLanguage(s);
        const std::string type_name = ts::StreamTypeName(s);
        const char* kind = ts::StreamKindName(ts::ClassifyStream(s));
        e.details.push_back("stream type " + Hex8(s.stream_type) + " PID " + Hex16(s.pid) + " " +
                            type_name + " (" + kind + ")" +
                            (language.empty() ? "" : " " + language) +
                            (sca_text.empty() ? "" : ", " + sca_text));
        JsonObject so;
        so.Int("stream_type", s.stream_type)
            .Int("pid", s.pid)
            .Str("kind", kind)
            .Str("type_name", type_name)
            .Str("language", language)
            .Raw("ca", sca.Text());
        streams.Raw(so.Text());
    }
    e.fields.Raw("streams", streams.Text());
}

std::string CaText(const std::vector<ts::Descriptor>& descriptors) {
    std::string text;
    for (const ts::CaDescriptor& ca : ts::CaDescriptorsOf(descriptors)) {
        text += (text.empty() ? "" : ", ") + Hex16(ca.ca_system_id) + "/" + Hex16(ca.ca_pid);
    }
    return text.empty() ? "none" : text;
}

const ts::PmtStream* StreamOn(const ts::Pmt& pmt, uint16_t pid) {
    for (const ts::PmtStream& s : pmt.streams) {
        if (s.pid == pid) return &s;
    }
    return nullptr;
}

std::string StreamText(const ts::PmtStream& s) {
    return "PID " + Hex16(s.pid) + " " + ts::StreamTypeName(s);
}

}  // namespace

std::vector<std::string> PmtChanges(const ts::Pmt& before, const ts::Pmt& after) {
    std::vector<std::string> lines;
    lines.push_back("version " + std::to_string(before.version) + " -> " +
                    std::to_string(after.version));
    if (before.pcr_pid != after.pcr_pid) {
        lines.push_back("PCR PID " + Hex16(before.pcr_pid) + " -> " + Hex16(after.pcr_pid));
    }
    if (CaText(before.program_descriptors) != CaText(after.program_descriptors)) {
        lines.push_back("program CA descriptors " + CaText(before.program_descriptors) + " -> " +
                        CaText(after.program_descriptors));
    }
    for (const ts::PmtStream& s : before.streams) {
        if (StreamOn(after, s.pid) == nullptr) lines.push_back("stream removed: " + StreamText(s));
    }
    for (const ts::PmtStream& s : after.streams) {
        const ts::PmtStream* old = StreamOn(before, s.pid);
        if (old == nullptr) {
            lines.push_back("stream added: " + StreamText(s) +
                            (ts::CaDescriptorsOf(s.descriptors).empty()
                                 ? ""
                                 : ", CA " + CaText(s.descriptors)));
        } else if (old->stream_type != s.stream_type) {
            lines.push_back("stream PID " + Hex16(s.pid) + " type " + Hex8(old->stream_type) +
                            " -> " + Hex8(s.stream_type));
        } else if (CaText(old->descriptors) != CaText(s.descriptors)) {
            lines.push_back("stream PID " + Hex16(s.pid) + " CA " + CaText(old->descriptors) +
                            " -> " + CaText(s.descriptors));
        }
    }
    return lines;
}

std::string ProgramLabel(const ts::ProgramInfo& p) {
    std::string label = std::to_string(p.program_number);
    if (p.service && !p.service->name.empty()) label += " \"" + p.service->name + "\"";
    return label;
}

Event ProgramEvent(const ts::ProgramInfo& p, bool selected) {
    Event e;
    e.name = "program";
    e.source = "ts";
    e.headline =
        "program " + ProgramLabel(p) +
        (p.service && !p.service->provider.empty() ? " (" + p.service->provider + ")" : "") +
        ", PMT PID " + Hex16(p.pmt_pid) + (selected ? "  (selected)" : "");
    e.fields.Int("program", p.program_number).Int("pmt_pid", p.pmt_pid);
    if (p.service) {
        e.fields.Str("service_name", p.service->name)
            .Str("provider", p.service->provider)
            .Int("service_type", p.service->service_type);
    }
    e.fields.Bool("selected", selected).Bool("pmt", p.pmt.has_value());
    if (!p.pmt) {
        e.details.push_back("no PMT within the stream read");
        return e;
    }
    JsonArray ca;
    const std::string ca_text = CaList(p.pmt->program_descriptors, ca);
    e.details.push_back("PCR PID " + Hex16(p.pmt->pcr_pid) + ", version " +
                        std::to_string(p.pmt->version) + (ca_text.empty() ? "" : ", " + ca_text));
    e.fields.Int("version", p.pmt->version).Raw("ca", ca.Text());
    AddStreams(*p.pmt, e);
    return e;
}

}  // namespace zuvi::host
