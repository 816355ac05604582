#include "tools/bdaext-host/listing.h"

#include <cstdio>

#include "tools/bdaext-host/number_format.h"
#include "tools/ts/stream_kind.h"

namespace zuvi::host {

namespace {

std::string CaList(const std::vector<ts::Descriptor>& descriptors, JsonArray& json) {
    std::string text;
    for (const ts::Descriptor& d : descriptors) {
        if (d.tag != ts::kCaDescriptorTag) continue;
        ts::CaDescriptor ca;
        std::string why;
        text += text.empty() ? "" : ", ";
        // Shown, not hidden: a host hands it on to the module as it is.
        if (!ts::DecodeCaDescriptor(d, ca, why)) {
            json.Raw(JsonObject()
                         .Bool("malformed", true)
                         .Int("length", static_cast<int64_t>(d.body.size()))
                         .Text());
            text += "malformed " + why;
            continue;
        }
        const std::string range = ts::CaSystemRange(ca.ca_system_id);
        JsonObject o;
        o.Int("ca_system_id", ca.ca_system_id).Int("ca_pid", ca.ca_pid).Str("range", range);
        json.Raw(o.Text());
        text += std::string("CA_system_ID ") + Hex16(ca.ca_system_id) + " (" + range + ") CA_PID " +
                Hex16(ca.ca_pid);
    }
    return text;
}

// As the listing says it: "clear", "scrambled (even, odd)", "clear and
// scrambled (odd)", "no packet in the scan"; in JSON the values seen.
std::string ScramblingText(uint8_t bits, JsonArray& json) {
    std::string keys;
    for (const auto& [bit, name] : {std::pair<uint8_t, const char*>{ts::kSeenClear, "clear"},
                                    {ts::kSeenEven, "even"},
                                    {ts::kSeenOdd, "odd"},
                                    {ts::kSeenReserved, "reserved"}}) {
        if ((bits & bit) == 0) continue;
        json.Str(name);
        if (bit != ts::kSeenClear) keys += (keys.empty() ? "" : ", ") + std::string(name);
    }
    if (bits == 0) return "no packet in the scan";
    if (keys.empty()) return "clear";
    return ((bits & ts::kSeenClear) != 0 ? "clear and scrambled (" : "scrambled (") + keys + ")";
}

void AddStreams(const ts::Pmt& pmt, const ts::ScramblingSeen& scrambling, Event& e) {
    JsonArray streams;
    for (const ts::PmtStream& s : pmt.streams) {
        JsonArray sca;
        const std::string sca_text = CaList(s.descriptors, sca);
        // A teletext or subtitle stream often carries several.
        std::string language;
        for (const std::string& l : ts::StreamLanguages(s)) {
            language += (language.empty() ? "" : "/") + l;
        }
        const std::string type_name = ts::StreamTypeName(s);
        const char* kind = ts::StreamKindName(ts::ClassifyStream(s));
        JsonArray seen;
        const std::string seen_text = ScramblingText(scrambling[s.pid], seen);
        e.details.push_back("stream type " + Hex8(s.stream_type) + " PID " + Hex16(s.pid) + " " +
                            type_name + " (" + kind + ")" +
                            (language.empty() ? "" : " " + language) + ", " + seen_text +
                            (sca_text.empty() ? "" : ", " + sca_text));
        JsonObject so;
        so.Int("stream_type", s.stream_type)
            .Int("pid", s.pid)
            .Str("kind", kind)
            .Str("type_name", type_name)
            .Str("language", language)
            .Raw("scrambling", seen.Text())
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

Event ProgramEvent(const ts::ProgramInfo& p, uint16_t transport_stream_id, bool selected,
                   const ts::ScramblingSeen& scrambling) {
    Event e;
    e.name = "program";
    e.source = "ts";
    e.headline =
        "program " + ProgramLabel(p) +
        (p.service && !p.service->provider.empty() ? " (" + p.service->provider + ")" : "") +
        ", PMT PID " + Hex16(p.pmt_pid) + (selected ? "  (selected)" : "");
    e.fields.Int("program", p.program_number)
        .Int("pmt_pid", p.pmt_pid)
        .Int("transport_stream_id", transport_stream_id);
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
    e.fields.Int("pcr_pid", p.pmt->pcr_pid).Int("version", p.pmt->version).Raw("ca", ca.Text());
    AddStreams(*p.pmt, scrambling, e);
    return e;
}

Event CatEvent(const ts::Cat& cat) {
    const std::vector<ts::CaDescriptor> emms = ts::CaDescriptorsOf(cat.descriptors);
    Event e = MakeEvent("cat", "ts",
                        "CAT version " + std::to_string(cat.version) + ": " +
                            Plural(emms.size(), "EMM PID", "EMM PIDs"));
    for (const ts::CaDescriptor& ca : emms) {
        e.details.push_back("EMM PID " + Hex16(ca.ca_pid) + ", CA_system_ID " +
                            Hex16(ca.ca_system_id) + " (" + ts::CaSystemRange(ca.ca_system_id) +
                            ")");
    }
    JsonArray emm;
    CaList(cat.descriptors, emm);
    e.fields.Int("version", cat.version).Raw("emm", emm.Text());
    return e;
}

}  // namespace zuvi::host
