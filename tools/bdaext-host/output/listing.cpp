#include "tools/bdaext-host/output/listing.h"

#include <cstdio>

#include "tools/bdaext-host/output/number_format.h"
#include "tools/ts/service_type.h"
#include "tools/ts/stream_kind.h"

namespace zuvi::host {

namespace {

// Detail lines wider than this are wrapped between their items.
constexpr size_t kLineWidth = 100;

// The CA descriptors of a loop, one text each: "CA_system_ID 0x0B00
// (allocated range 0x0B00-0x0BFF) CA_PID 0x0200", or "malformed ..." for
// one too short, which is shown, not hidden: a host hands it on to the
// module as it is. `pid_label` names CA_PID ("EMM PID" in the CAT).
std::vector<std::string> CaList(const std::vector<ts::Descriptor>& descriptors, JsonArray& json,
                                const char* pid_label = "CA_PID") {
    std::vector<std::string> items;
    for (const ts::Descriptor& d : descriptors) {
        if (d.tag != ts::kCaDescriptorTag) continue;
        ts::CaDescriptor ca;
        std::string why;
        if (!ts::DecodeCaDescriptor(d, ca, why)) {
            json.Raw(JsonObject()
                         .Bool("malformed", true)
                         .Int("length", static_cast<int64_t>(d.body.size()))
                         .Text());
            items.push_back("malformed " + why);
            continue;
        }
        const std::string range = ts::CaSystemRange(ca.ca_system_id);
        JsonObject o;
        o.Int("ca_system_id", ca.ca_system_id).Int("ca_pid", ca.ca_pid).Str("range", range);
        json.Raw(o.Text());
        items.push_back(std::string("CA_system_ID ") + Hex16(ca.ca_system_id) + " (" + range +
                        ") " + pid_label + " " + Hex16(ca.ca_pid));
    }
    return items;
}

// `head` and the items after it, comma-separated, as lines of at most
// kLineWidth where the items allow; a continuation line is indented.
std::vector<std::string> Wrapped(const std::string& head, const std::vector<std::string>& items) {
    std::vector<std::string> lines = {head};
    for (const std::string& item : items) {
        std::string& line = lines.back();
        const bool fresh = line.empty() || line == "  ";
        if (!fresh && line.size() + 2 + item.size() > kLineWidth) {
            line += ",";
            lines.push_back("  " + item);
        } else {
            line += (fresh ? "" : ", ") + item;
        }
    }
    return lines;
}

void AddLines(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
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
        const std::vector<std::string> sca_items = CaList(s.descriptors, sca);
        // A teletext or subtitle stream often carries several.
        std::string language;
        for (const std::string& l : ts::StreamLanguages(s)) {
            language += (language.empty() ? "" : "/") + l;
        }
        const std::string type_name = ts::StreamTypeName(s);
        const char* kind = ts::StreamKindName(ts::ClassifyStream(s));
        JsonArray seen;
        const std::string seen_text = ScramblingText(scrambling[s.pid], seen);
        AddLines(e.details, Wrapped("stream type " + Hex8(s.stream_type) + " PID " + Hex16(s.pid) +
                                        " " + type_name + " (" + kind + ")" +
                                        (language.empty() ? "" : " " + language) + ", " + seen_text,
                                    sca_items));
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
        (p.service ? ", " + ts::ServiceTypeName(p.service->service_type) : "") + ", PMT PID " +
        Hex16(p.pmt_pid) + (selected ? "  (selected)" : "");
    e.fields.Int("program", p.program_number)
        .Int("pmt_pid", p.pmt_pid)
        .Int("transport_stream_id", transport_stream_id);
    if (p.service) {
        e.fields.Str("service_name", p.service->name)
            .Str("provider", p.service->provider)
            .Int("service_type", p.service->service_type)
            .Str("service_type_name", ts::ServiceTypeName(p.service->service_type));
    }
    e.fields.Bool("selected", selected).Bool("pmt", p.pmt.has_value());
    if (!p.pmt) {
        e.details.push_back("no PMT within the stream read");
        return e;
    }
    JsonArray ca;
    AddLines(e.details, Wrapped("PCR PID " + Hex16(p.pmt->pcr_pid) + ", version " +
                                    std::to_string(p.pmt->version),
                                CaList(p.pmt->program_descriptors, ca)));
    e.fields.Int("pcr_pid", p.pmt->pcr_pid).Int("version", p.pmt->version).Raw("ca", ca.Text());
    AddStreams(*p.pmt, scrambling, e);
    return e;
}

Event CatEvent(const ts::Cat& cat) {
    const size_t emms = ts::CaDescriptorsOf(cat.descriptors).size();
    JsonArray emm;
    const std::vector<std::string> items = CaList(cat.descriptors, emm, "EMM PID");
    const size_t malformed = items.size() - emms;
    Event e = MakeEvent("cat", "ts",
                        "CAT version " + std::to_string(cat.version) + ": " +
                            Plural(emms, "EMM PID", "EMM PIDs") +
                            (malformed == 0 ? ""
                                            : ", " + Plural(malformed, "malformed CA descriptor",
                                                            "malformed CA descriptors")));
    e.details = items;
    e.fields.Int("version", cat.version).Raw("emm", emm.Text());
    return e;
}

Event NetworkEvent(const ts::Nit& nit, uint16_t pid) {
    const std::optional<std::string> name = ts::NetworkName(nit);
    Event e = MakeEvent(
        "network", "ts",
        (name ? "network \"" + *name + "\", network_id " : std::string("network_id ")) +
            std::to_string(nit.network_id) + " (NIT version " + std::to_string(nit.version) +
            " on PID " + Hex16(pid) + ")" + (name ? "" : ": no network name"));
    e.fields.Int("network_id", nit.network_id).Int("version", nit.version).Int("pid", pid);
    if (name) e.fields.Str("name", *name);
    return e;
}

}  // namespace zuvi::host
