#include "tools/host_simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "device/device_records.h"
#include "include/bda_ext_interface.h"
#include "testkit/builders.h"
#include "testkit/plugin_loader.h"
#include "testkit/sim_card.h"
#include "testkit/sim_filter.h"
#include "testkit/text.h"
#include "testkit/tk_sequence.h"
#include "tools/host_card_events.h"
#include "tools/host_format.h"
#include "tools/host_notifications.h"
#include "tools/host_options.h"
#include "tools/host_timeline.h"
#include "tools/program_scan.h"
#include "tools/psi.h"
#include "tools/service_builder.h"
#include "tools/ts_reader.h"
#include "zuvi_version.h"

namespace zuvi::host {

namespace {

// How long the host gives the plug-in to act on a section of the program it
// asked for before it hands over the next one. A broadcast repeats a PMT a
// few times a second; waiting here keeps the run the same on every machine.
constexpr DWORD kSectionActMs = 1000;

Event Make(const char* name, const char* source, std::string headline) {
    Event e;
    e.name = name;
    e.source = source;
    e.headline = std::move(headline);
    return e;
}

std::string CaList(const std::vector<ts::Descriptor>& descriptors, JsonArray& json) {
    std::string text;
    for (const ts::CaDescriptor& ca : ts::CaDescriptorsOf(descriptors)) {
        JsonObject o;
        o.Int("ca_system_id", ca.ca_system_id).Int("ca_pid", ca.ca_pid);
        json.Raw(o.Text());
        char line[64];
        std::snprintf(line, sizeof line, "%sCA_system_ID 0x%04X CA_PID 0x%04X",
                      text.empty() ? "" : ", ", ca.ca_system_id, ca.ca_pid);
        text += line;
    }
    return text;
}

class Simulation {
public:
    Simulation(const Options& options, Timeline& timeline, std::ostream& err, const HostIo& io)
        : o_(options),
          timeline_(timeline),
          err_(err),
          io_(io),
          host_thread_(GetCurrentThreadId()),
          host_(timeline, host_thread_) {}

    int Run();

private:
    int Fail(int code, const std::string& message);
    void Refused(const std::string& call);
    void Emit(const Event& e) { timeline_.Emit(e); }
    // `call` is the operation's name; `shown` its line on the timeline.
    void CallEvent(const std::string& call, const std::string& shown, JsonObject args = {},
                   std::vector<std::string> details = {});

    int ScanStream();
    int LoadAndCreate();
    void SatCommands();
    int Service();
    int DeliverSections(const SectionRequest& request);
    int WalkMmi();
    bool NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer);
    void Teardown();
    void OnCommand(const testkit::RecordedCommand& command);

    const Options& o_;
    Timeline& timeline_;
    std::ostream& err_;
    const HostIo& io_;
    const DWORD host_thread_;
    SimHost host_;
    int result_ = kExitOk;

    ts::ProgramScan scan_;
    std::optional<ts::HostService> service_;

    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::SimCard> card_;
    std::unique_ptr<testkit::SimFilter> filter_;
    IBdaExtInterface* instance_ = nullptr;
    std::set<uint32_t> failing_;
    testkit::TkMutex count_mutex_;
    int ca_pmts_ = 0;
};

int Simulation::Fail(int code, const std::string& message) {
    err_ << "bdaext-host: error: " << message << '\n';
    err_.flush();
    if (timeline_.json()) {
        Event e = Make("error", "error", message);
        e.fields.Int("exit_code", code).Str("message", message);
        Emit(e);
    }
    if (result_ == kExitOk) result_ = code;
    return code;
}

void Simulation::Refused(const std::string& call) {
    Fail(kExitPluginFailed, call + " returned false");
}

void Simulation::CallEvent(const std::string& call, const std::string& shown, JsonObject args,
                           std::vector<std::string> details) {
    Event e = Make("call", "host", shown);
    e.details = std::move(details);
    e.fields.Str("call", call);
    e.fields.Raw("args", args.Text());
    Emit(e);
}

int Simulation::ScanStream() {
    const std::string& path = *o_.ts;
    ts::FileSource source;
    std::string error;
    std::error_code why;
    if (std::filesystem::is_directory(path, why)) return Fail(kExitFile, path + " is a directory");
    if (!source.Open(path, error)) return Fail(kExitFile, error + ": " + std::strerror(errno));
    {
        std::ifstream probe(path, std::ios::binary | std::ios::ate);
        if (probe && probe.tellg() == 0) return Fail(kExitNotTs, path + " is empty");
    }
    scan_ = ts::ScanPrograms(source);
    if (source.Failed()) return Fail(kExitFile, "cannot read " + path);
    if (scan_.packets == 0) {
        return Fail(kExitNotTs, path + " is not an MPEG transport stream (no run of " +
                                    std::to_string(ts::kPacketSize) +
                                    "-byte packets starting with 0x47)");
    }
    Event opened = Make(
        "stream", "ts",
        path + ": " + std::to_string(scan_.packets) + " packets read for the PAT and the PMTs");
    opened.fields.Str("file", path).Int("packets", static_cast<int64_t>(scan_.packets));
    Emit(opened);
    for (const ts::Event& warning : scan_.events) {
        Event w = Make("ts_warning", "ts",
                       std::string(ts::EventKindName(warning.kind)) + " at " +
                           std::to_string(warning.offset) + ": " + warning.message);
        w.fields.Str("kind", ts::EventKindName(warning.kind))
            .Int("offset", static_cast<int64_t>(warning.offset))
            .Int("pid", warning.pid)
            .Str("message", warning.message);
        Emit(w);
    }
    if (!scan_.pat) {
        return Fail(kExitNoPsi,
                    "no PAT within " + path + " (" + std::to_string(scan_.packets) + " packets)");
    }
    if (scan_.programs.empty()) return Fail(kExitNoPsi, "the PAT of " + path + " lists no program");

    const uint16_t wanted = o_.program ? *o_.program : scan_.programs.front().program_number;
    for (const ts::ProgramInfo& p : scan_.programs) {
        Event e = Make("program", "ts",
                       "program " + std::to_string(p.program_number) + ", PMT PID " +
                           Hex16(p.pmt_pid) + (p.program_number == wanted ? "  (selected)" : ""));
        e.fields.Int("program", p.program_number)
            .Int("pmt_pid", p.pmt_pid)
            .Bool("selected", p.program_number == wanted);
        if (!p.pmt) {
            e.details.push_back("no PMT within the file");
            e.fields.Bool("pmt", false);
        } else {
            JsonArray ca;
            const std::string ca_text = CaList(p.pmt->program_descriptors, ca);
            e.details.push_back("PCR PID " + Hex16(p.pmt->pcr_pid) + ", version " +
                                std::to_string(p.pmt->version) +
                                (ca_text.empty() ? "" : ", " + ca_text));
            e.fields.Int("version", p.pmt->version).Raw("ca", ca.Text());
            JsonArray streams;
            for (const ts::PmtStream& s : p.pmt->streams) {
                JsonArray sca;
                const std::string sca_text = CaList(s.descriptors, sca);
                const std::string language = ts::StreamLanguage(s);
                e.details.push_back("stream type " + Hex8(s.stream_type) + " PID " + Hex16(s.pid) +
                                    " " + ts::StreamKindName(ts::ClassifyStream(s)) +
                                    (language.empty() ? "" : " " + language) +
                                    (sca_text.empty() ? "" : ", " + sca_text));
                JsonObject so;
                so.Int("stream_type", s.stream_type)
                    .Int("pid", s.pid)
                    .Str("kind", ts::StreamKindName(ts::ClassifyStream(s)))
                    .Str("language", language)
                    .Raw("ca", sca.Text());
                streams.Raw(so.Text());
            }
            e.fields.Raw("streams", streams.Text());
        }
        Emit(e);
    }

    const ts::ProgramInfo* chosen = scan_.Find(wanted);
    if (chosen == nullptr) {
        std::string list;
        for (const ts::ProgramInfo& p : scan_.programs) {
            list += (list.empty() ? "" : ", ") + std::to_string(p.program_number);
        }
        return Fail(kExitNoProgram, "no program " + std::to_string(wanted) + " in the PAT of " +
                                        path + " (it lists " + list + ")");
    }
    if (!chosen->pmt) {
        return Fail(kExitNoPsi, "no PMT for program " + std::to_string(wanted) + " on PID " +
                                    Hex16(chosen->pmt_pid) + " within " + path);
    }
    ts::HostService service;
    if (!ts::BuildService(*chosen->pmt, chosen->pmt_pid, o_.track, service, error)) {
        return Fail(kExitNoProgram, error);
    }
    service_ = std::move(service);
    return kExitOk;
}

void Simulation::OnCommand(const testkit::RecordedCommand& command) {
    if (command.code == QORLIX_IOCTL_CI_GET_MMI) host_.NoteScreenRead(command.sequence);
    if (command.code == QORLIX_IOCTL_CI_GET_STATE) host_.NoteStateRead(command.sequence);
    // The polls read state and screen five times a second.
    const bool poll =
        command.code == QORLIX_IOCTL_CI_GET_MMI || command.code == QORLIX_IOCTL_CI_GET_STATE;
    if (command.code == QORLIX_IOCTL_CI_SEND_PMT) {
        testkit::TkLockGuard held(count_mutex_);
        ++ca_pmts_;
    }
    if (poll && !o_.verbose) return;
    Emit(CardEvent(command, host_.ThreadName(), failing_.count(command.code) != 0));
}

int Simulation::LoadAndCreate() {
    const std::string path = o_.plugin.empty() ? testkit::defaultPluginPath() : o_.plugin;
    library_ = std::make_unique<testkit::PluginLibrary>(path);
    if (!library_->loaded()) {
        return Fail(kExitPluginLoad, "cannot use the plug-in " + path + ": " + library_->error());
    }
    Event loaded = Make("load", "host", "loaded " + path + " (its three exports found)");
    loaded.fields.Str("plugin", path);
    Emit(loaded);

    BdaExtInfo offline;
    std::memset(&offline, 0xCC, sizeof offline);
    const uint8_t got = library_->getOfflineInfo(0, &offline);
    Emit(InfoEvent("offline_info", "BdaExt_GetOfflineInfo", got, offline));
    if (got == 0) Refused("BdaExt_GetOfflineInfo");

    card_ = std::make_unique<testkit::SimCard>();
    filter_ = std::make_unique<testkit::SimFilter>();
    filter_->addPin(testkit::inputPin(card_.get()));
    if (o_.no_cam) card_->cam().remove();
    for (const uint32_t code : o_.fail_commands) {
        card_->setResult(code, testkit::kCardDeviceFailure);
        failing_.insert(code);
    }
    card_->setHook([this](const testkit::RecordedCommand& c) { OnCommand(c); });

    JsonObject args;
    args.Str("filter", "simulated tuner, one input pin with the card's property set")
        .Bool("cam", !o_.no_cam);
    CallEvent("BdaExt_CreateInstance2", "BdaExt_CreateInstance2", args);
    instance_ = library_->create(&host_, 0, filter_.get());
    if (instance_ == nullptr) return Fail(kExitPluginLoad, "the plug-in created no instance");

    BdaExtInfo info;
    std::memset(&info, 0xCC, sizeof info);
    const uint8_t ok = instance_->GetInfo(&info);
    Emit(InfoEvent("instance_info", "GetInfo", ok, info));
    if (ok == 0) Refused("GetInfo");
    return kExitOk;
}

void Simulation::SatCommands() {
    auto result = [this](const std::string& call, uint8_t ok) {
        Event e = Make("return", "host", call + " -> " + (ok != 0 ? "true" : "false"));
        e.fields.Str("call", call).Bool("result", ok != 0);
        Emit(e);
        if (ok == 0) Refused(call);
    };
    if (o_.lnb_power) {
        JsonObject args;
        args.Bool("on", *o_.lnb_power);
        CallEvent("SetLnbPower", std::string("SetLnbPower(") + (*o_.lnb_power ? "1" : "0") + ")",
                  args);
        result("SetLnbPower", instance_->SetLnbPower(*o_.lnb_power ? 1 : 0));
    }
    if (o_.lnb) {
        const LnbOption& l = *o_.lnb;
        const SatCommand command = testkit::SatCommandBuilder()
                                       .kind(1)
                                       .power(l.power)
                                       .option1(l.option1)
                                       .frequencies(l.frequency1, l.frequency2, l.frequency3)
                                       .singleFrequency(l.single_frequency ? 1 : 0)
                                       .option2(l.option2)
                                       .build();
        JsonObject args;
        args.Int("kind", 1)
            .Int("power", l.power)
            .Int("option1", l.option1)
            .Int("frequency1", l.frequency1)
            .Int("frequency2", l.frequency2)
            .Int("frequency3", l.frequency3)
            .Int("single_frequency", l.single_frequency ? 1 : 0)
            .Int("option2", l.option2);
        CallEvent("SendSatCommand", "SendSatCommand(LNB parameters)", args);
        result("SendSatCommand", instance_->SendSatCommand(&command));
    }
    for (const std::vector<uint8_t>& message : o_.diseqc) {
        const SatCommand command = testkit::SatCommandBuilder()
                                       .kind(0)
                                       .message(message)
                                       .repeat(o_.repeat, o_.delay_ms)
                                       .build();
        const std::string hex = testkit::hexDump(message);
        JsonObject args;
        args.Int("kind", 0)
            .Str("message", hex)
            .Int("repeat", o_.repeat)
            .Int("delay_ms", o_.delay_ms);
        CallEvent("SendSatCommand",
                  "SendSatCommand(DiSEqC [" + hex + "], repeat " + std::to_string(o_.repeat) +
                      ", delay " + std::to_string(o_.delay_ms) + " ms)",
                  args);
        result("SendSatCommand", instance_->SendSatCommand(&command));
    }
}

int Simulation::Service() {
    const ServiceRecord& r = service_->record;
    std::string tracks;
    JsonArray track_json;
    for (size_t i = 0; i < service_->tracks.size(); ++i) {
        const ts::AudioTrack& t = service_->tracks[i];
        tracks += (tracks.empty() ? "" : ", ") + std::to_string(i) + ": " + Hex16(t.pid) +
                  (t.language.empty() ? "" : " " + t.language);
        JsonObject o;
        o.Int("pid", t.pid).Int("stream_type", t.stream_type).Str("language", t.language);
        track_json.Raw(o.Text());
    }
    JsonObject args;
    args.Int("program", r.ProgramNumber)
        .Int("pmt_pid", r.PmtPid)
        .Int("primary_pid", r.PrimaryPid)
        .Raw("tracks", track_json.Text())
        .Int("selected_track", r.SelectedTrack)
        .Str("cookie", CookieText(r.Cookie))
        .Int("apply", 1);
    CallEvent("SetService", "SetService(program " + std::to_string(r.ProgramNumber) + ", apply 1)",
              args,
              {"ProgramNumber " + std::to_string(r.ProgramNumber) + ", PmtPid " + Hex16(r.PmtPid) +
                   ", PrimaryPid " + Hex16(r.PrimaryPid) + ", SelectedTrack " +
                   std::to_string(r.SelectedTrack) + ", cookie \"" + CookieText(r.Cookie) + "\"",
               "Tracks: " + (tracks.empty() ? std::string("none") : tracks)});
    instance_->SetService(&r, 1);

    SectionRequest request;
    if (!host_.WaitForRequest(o_.timeout_ms, request)) {
        return Fail(kExitPluginFailed, "the plug-in asked for no PMT sections within " +
                                           std::to_string(o_.timeout_ms) + " ms of SetService");
    }
    return DeliverSections(request);
}

int Simulation::DeliverSections(const SectionRequest& request) {
    if (request.pid > ts::kMaxPid) {
        return Fail(kExitPluginFailed, "the plug-in asked for PID " + std::to_string(request.pid) +
                                           ", which no stream carries");
    }
    ts::FileSource source;
    std::string error;
    if (!source.Open(*o_.ts, error)) return Fail(kExitFile, error + ": " + std::strerror(errno));

    bool stopped = false;
    int delivered = 0;
    auto warn = [this](const ts::Event& w) {
        Event e = Make("ts_warning", "ts",
                       std::string(ts::EventKindName(w.kind)) + " at " + std::to_string(w.offset) +
                           ": " + w.message);
        e.fields.Str("kind", ts::EventKindName(w.kind))
            .Int("offset", static_cast<int64_t>(w.offset))
            .Int("pid", w.pid)
            .Str("message", w.message);
        Emit(e);
    };
    ts::SectionDemux* demux_ptr = nullptr;
    ts::SectionDemux demux(
        [&](uint16_t pid, std::span<const uint8_t> section) {
            if (stopped) return;
            const int program = section.size() >= 5 ? (section[3] << 8 | section[4]) : -1;
            const int version = section.size() >= 6 ? (section[5] >> 1 & 0x1F) : -1;
            Event e =
                Make("call", "host",
                     "OnSection(table_id " + Hex8(section[0]) + ", program " +
                         std::to_string(program) + ", version " + std::to_string(version) + ", " +
                         std::to_string(section.size()) + " bytes from PID " + Hex16(pid) + ")");
            JsonObject args;
            args.Int("pid", pid)
                .Int("table_id", section[0])
                .Int("program", program)
                .Int("version", version)
                .Int("length", static_cast<int64_t>(section.size()))
                .Str("bytes", testkit::hexDump(section.data(), section.size()));
            e.fields.Str("call", "OnSection").Raw("args", args.Text());
            if (o_.verbose) e.details.push_back(testkit::hexDump(section.data(), section.size()));
            Emit(e);
            instance_->OnSection(section.data(), static_cast<int32_t>(section.size()));
            ++delivered;
            const bool ours = program == static_cast<int>(request.program);
            stopped = host_.WaitForStop(request.id, ours ? kSectionActMs : 0);
            if (stopped) demux_ptr->RemovePid(pid);
        },
        warn);
    demux_ptr = &demux;
    demux.AddPid(static_cast<uint16_t>(request.pid));
    ts::PacketReader reader(source, warn);
    ts::Packet packet;
    while (!stopped && reader.Next(packet)) demux.Feed(packet);
    if (!stopped) stopped = host_.WaitForStop(request.id, o_.timeout_ms);
    if (!stopped) {
        return Fail(kExitPluginFailed, "the plug-in did not stop its section request on PID " +
                                           Hex16(request.pid) + " within " +
                                           std::to_string(o_.timeout_ms) + " ms after the file's " +
                                           std::to_string(delivered) + " sections on it");
    }
    testkit::TkLockGuard held(count_mutex_);
    if (ca_pmts_ == 0) {
        return Fail(kExitPluginFailed,
                    "the plug-in stopped its section request without "
                    "sending a CA PMT to the card");
    }
    return kExitOk;
}

bool Simulation::NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer) {
    if (o_.mmi == MmiMode::Script) {
        if (step >= o_.mmi_steps.size()) return false;
        answer = o_.mmi_steps[step++];
        return true;
    }
    const bool keyboard = o_.mmi == MmiMode::Default && io_.interactive;
    if (o_.mmi == MmiMode::Default && !keyboard) {
        answer = "close";
        return true;
    }
    if (io_.in == nullptr) return false;
    std::ostream& prompt_out = err_;
    const bool enquiry = screen.kind == MmiScreen::Kind::Enquiry;
    if (keyboard) {
        if (enquiry) {
            prompt_out << "answer (" << screen.answer_length << " characters; 'cancel', 'close')> ";
        } else {
            prompt_out << "choice (number, 0 = back; 'close')> ";
        }
        prompt_out.flush();
    }
    const bool hide = keyboard && enquiry && screen.blind && io_.echo;
    if (hide) io_.echo(false);
    std::string line;
    const bool got = static_cast<bool>(std::getline(*io_.in, line));
    if (hide) {
        io_.echo(true);
        prompt_out << '\n';
    }
    if (!got) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer = line;
    ++step;
    return true;
}

int Simulation::WalkMmi() {
    if (o_.mmi == MmiMode::None) return kExitOk;
    host_.ShowMmi(true);
    uint64_t after = testkit::tkNextSequence();
    CallEvent("OpenMmi", "OpenMmi(0)", JsonObject().Int("slot", 0));
    if (instance_->OpenMmi(0) == 0) {
        host_.ShowMmi(false);
        Refused("OpenMmi");
        return result_;
    }
    size_t step = 0;
    while (true) {
        MmiSighting seen;
        if (!host_.WaitForMmi(after, o_.timeout_ms, seen)) {
            host_.ShowMmi(false);
            CallEvent("CloseMmi", "CloseMmi(0)", JsonObject().Int("slot", 0));
            instance_->CloseMmi(0);
            return Fail(kExitPluginFailed, "no MMI screen from the plug-in within " +
                                               std::to_string(o_.timeout_ms) + " ms");
        }
        std::string answer;
        std::string why;
        if (seen.no_module) {
            answer = "close";
            why = "no module in the slot";
        } else if (!NextAnswer(seen.screen, step, answer)) {
            answer = "close";
            why = "no more answers";
        }
        const MmiScreen& s = seen.screen;
        const bool enquiry = !seen.no_module && s.kind == MmiScreen::Kind::Enquiry;
        Event e = Make("mmi_answer", "user", "");
        e.fields.Str("screen", seen.no_module ? "" : s.title);
        if (answer == "close") {
            e.headline = "close the menu" + (why.empty() ? "" : " (" + why + ")");
            e.fields.Str("action", "close");
            if (!why.empty()) e.fields.Str("reason", why);
            Emit(e);
            host_.ShowMmi(false);
            CallEvent("CloseMmi", "CloseMmi(0)", JsonObject().Int("slot", 0));
            if (instance_->CloseMmi(0) == 0) Refused("CloseMmi");
            return result_;
        }
        int32_t choice = -1;
        testkit::WString text;
        if (enquiry && answer != "cancel") {
            const std::string shown = s.blind ? std::string(answer.size(), '*') : answer;
            e.headline = "answer \"" + shown + "\" to \"" + s.prompt + "\"";
            e.fields.Str("action", "answer")
                .Str("text", shown)
                .Int("length", static_cast<int64_t>(answer.size()));
            text = testkit::utf8ToUtf16(answer);
        } else {
            uint64_t n = 0;
            if (answer == "cancel") {
                n = 0;
            } else if (!ParseUnsigned(answer, 0x7FFFFFFF, n)) {
                if (o_.mmi == MmiMode::Default && io_.interactive) {
                    err_ << "'" << answer << "' is not a choice: a number, 0 = back, or close\n";
                    continue;  // the same screen, asked again
                }
                host_.ShowMmi(false);
                CallEvent("CloseMmi", "CloseMmi(0)", JsonObject().Int("slot", 0));
                instance_->CloseMmi(0);
                return Fail(kExitUsage, "MMI answer '" + answer + "' is not a choice for the " +
                                            KindName(s.kind) + " \"" + s.title +
                                            "\" (a number, 0 = back, or close)");
            }
            choice = static_cast<int32_t>(n);
            e.headline = "choose " + std::to_string(choice) +
                         (choice == 0 ? " (back)"
                          : choice >= 1 && static_cast<size_t>(choice) <= s.items.size()
                              ? " \"" + s.items[choice - 1] + "\""
                              : "");
            e.fields.Str("action", "choose").Int("choice", choice);
        }
        Emit(e);
        JsonObject args;
        args.Int("slot", 0).Int("choice", choice);
        if (choice == -1) args.Int("text_length", static_cast<int64_t>(text.size()));
        CallEvent("AnswerMmi", "AnswerMmi(0, " + std::to_string(choice) + ")", args);
        if (instance_->AnswerMmi(0, choice, text.c_str()) == 0) {
            host_.ShowMmi(false);
            Refused("AnswerMmi");
            return result_;
        }
        // Screens read from here on show the module's answer to it.
        after = testkit::tkNextSequence();
    }
}

void Simulation::Teardown() {
    if (instance_ != nullptr) {
        CallEvent("EnableCi", "EnableCi(0)", JsonObject().Int("on", 0));
        instance_->EnableCi(0);
        CallEvent("BdaExt_DestroyInstance", "BdaExt_DestroyInstance");
        library_->destroy(instance_);
        instance_ = nullptr;
        std::vector<std::string> problems;
        if (card_->refCount() != 0) {
            problems.push_back("the card's property set still holds " +
                               std::to_string(card_->refCount()) + " references");
        }
        const std::string filter_refs = filter_->outstandingReferences();
        if (!filter_refs.empty()) problems.push_back(filter_refs);
        for (const std::string& v : card_->violations()) problems.push_back("card: " + v);
        if (host_.violations() != 0) {
            problems.push_back(std::to_string(host_.violations()) + " wrong host calls");
        }
        Event e = Make("check", "host",
                       problems.empty() ? "every COM reference released, no malformed call"
                                        : "problems after destruction");
        e.details = problems;
        JsonArray list;
        for (const std::string& p : problems) list.Str(p);
        e.fields.Bool("clean", problems.empty()).Raw("problems", list.Text());
        Emit(e);
        if (!problems.empty()) Fail(kExitPluginFailed, "the plug-in left problems behind");
    }
    if (library_ && library_->loaded()) {
        library_.reset();
        Emit(Make("unload", "host", "plug-in unloaded"));
    }
}

int Simulation::Run() {
    if (o_.ts && ScanStream() != kExitOk) return result_;
    if (LoadAndCreate() == kExitOk) {
        SatCommands();
        CallEvent("EnableCi", "EnableCi(1)", JsonObject().Int("on", 1));
        if (instance_->EnableCi(1) == 0) {
            Refused("EnableCi");
        } else {
            if (!service_ || Service() == kExitOk) WalkMmi();
        }
    }
    Teardown();
    Event done = Make("exit", "host", "exit code " + std::to_string(result_));
    done.fields.Int("code", result_);
    Emit(done);
    return result_;
}

}  // namespace

int RunHostSimulator(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const HostIo& io) {
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        err << "bdaext-host: error: " << error << '\n';
        return kExitUsage;
    }
    if (options.help) {
        out << UsageText();
        return kExitOk;
    }
    if (options.version) {
        out << "bdaext-host " << ZUVI_VERSION << '\n';
        return kExitOk;
    }
    Timeline timeline(out, options.json);
    Simulation simulation(options, timeline, err, io);
    return simulation.Run();
}

}  // namespace zuvi::host
