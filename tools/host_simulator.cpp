/*
 * Runs one simulated host session against a plug-in and reports it as timeline events and an exit
 * code. A given stream is scanned first and fixes the programs to tune. Then the plug-in is loaded
 * on a simulated card, the satellite and CI calls are made, each chosen program is tuned by
 * feeding sections until the plug-in stops its request, and the MMI menu is walked. The first
 * failure fixes the exit code unless the run is interrupted, and teardown follows whatever stage
 * was reached. The card's hook also runs on the plug-in's worker thread, so its counters are kept
 * under a mutex.
 */
#include "tools/host_simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "device/device_records.h"
#include "include/bda_ext_interface.h"
#include "testkit/builders.h"
#include "testkit/command_table.h"
#include "testkit/plugin_loader.h"
#include "testkit/sim_card.h"
#include "testkit/sim_filter.h"
#include "testkit/text.h"
#include "testkit/tk_sequence.h"
#include "tools/host_card_events.h"
#include "tools/host_debug_output.h"
#include "tools/host_expect.h"
#include "tools/host_format.h"
#include "tools/host_input.h"
#include "tools/host_interrupt.h"
#include "tools/host_listing.h"
#include "tools/host_notifications.h"
#include "tools/host_options.h"
#include "tools/host_timeline.h"
#include "tools/host_warnings.h"
#include "tools/program_scan.h"
#include "tools/psi.h"
#include "tools/service_builder.h"
#include "tools/ts_reader.h"

namespace zuvi::host {

namespace {

using Clock = std::chrono::steady_clock;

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

// Only 1 takes the singular: 0 gives "0 packets" and 1 gives "1 packet".
std::string Count(uint64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Truncates, so 0.9 ms left becomes 0, which WaitForScreen takes as time up.
int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int64_t UsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Microseconds as milliseconds with two decimals.
std::string Ms(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", static_cast<double>(us) / 1000.0);
    return text;
}

// Cuts the common prefix for the summary; a name without it comes back unchanged.
std::string ShortCommand(uint32_t code) {
    const std::string name = testkit::commandName(code);
    const std::string prefix = "QORLIX_IOCTL_";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a letter stored in two
// bytes counts once. An enquiry asks for a number of characters, not bytes.
size_t Utf8Length(const std::string& text) {
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Why an answer does not fit the screen it is given to; empty when it does.
std::string AnswerMisfit(const MmiScreen& s, const std::string& answer) {
    if (s.kind == MmiScreen::Kind::Enquiry) {
        // A cancel sends no text, and a length of zero or less sets no requirement to check.
        if (answer == "cancel" || s.answer_length <= 0) return {};
        const size_t length = Utf8Length(answer);
        if (length == static_cast<size_t>(s.answer_length)) return {};
        return "an answer of " + Count(length, "character", "characters") + " to \"" + s.prompt +
               "\", which asks for " + std::to_string(s.answer_length);
    }
    uint64_t n = 0;
    // Zero means back and fits. Text that is no number is not judged here: WalkMmi asks again at
    // the keyboard, and Answer ends the run for other input.
    if (!ParseUnsigned(answer, 0x7FFFFFFF, n) || n == 0) return {};
    // Any key leaves a list.
    if (s.kind == MmiScreen::Kind::List || n <= s.items.size()) return {};
    return "choice " + std::to_string(n) + " is not on the menu \"" + s.title + "\" (1 to " +
           std::to_string(s.items.size()) + ", 0 = back)";
}

// Times of one tune in microseconds, counted from just before SetService; -1 until measured.
struct Tuned {
    uint16_t program = 0;
    int64_t to_ca_pmt_us = -1;
    int64_t to_stop_us = -1;
};

// One run of the simulator. It keeps references to the options, the timeline, the error stream and
// the HostIo, so all four must outlive it. Run is the single entry point; the other methods depend
// on what the stages before them have set up.
class Simulation {
public:
    Simulation(const Options& options, Timeline& timeline, std::ostream& err, const HostIo& io)
        : o_(options),
          timeline_(timeline),
          err_(err),
          io_(io),
          host_thread_(GetCurrentThreadId()),
          host_(timeline, host_thread_),
          warnings_(options.max_warnings) {}

    int Run();

private:
    int Fail(int code, const std::string& message);
    void Note(const std::string& message);
    void Refused(const std::string& call);
    void Emit(const Event& e) { timeline_.Emit(e); }
    // `call` is the operation's name; `shown` its line on the timeline.
    void CallEvent(const std::string& call, const std::string& shown, JsonObject args = {},
                   std::vector<std::string> details = {});
    // The "return" event of a call with a result, counted for the summary.
    // `label` names it in the summary when the call alone does not.
    bool Result(const std::string& call, uint8_t ok, bool refusal_fails = true,
                const std::string& label = "");

    int ScanStream();
    int CheckIntake(const std::string& name);
    void Warn(const ts::Event& warning);
    int ChoosePrograms(const std::string& name);
    int Resolve(const std::string& wanted, const std::string& name, const ts::ProgramInfo*& out);

    int LoadAndCreate();
    void SatCommands();
    int Services();
    int Tune(const ts::ProgramInfo& program, const ts::Pmt& pmt, bool zapping);
    void ShowService(const ts::HostService& service);
    int DeliverSections(const SectionRequest& request);
    bool OnSection(const SectionRequest& request, std::span<const uint8_t> section, int& delivered);
    int Follow(const ts::ProgramInfo& program);
    void ZapSummary();

    // The user answers from the keyboard (which then cannot carry the stream).
    bool Keyboard() const {
        // True only without an MMI option, with a terminal on input and the stream coming from
        // somewhere else. NextAnswer and WalkMmi both ask it, so prompting and asking again go
        // together.
        return o_.mmi == MmiMode::Default && io_.interactive && !(o_.ts && *o_.ts == "-");
    }
    int WalkMmi();
    bool WaitForScreen(uint64_t after, const std::optional<MmiScreen>& answered, MmiSighting& seen,
                       bool& stayed);
    bool NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer);
    int CloseMmi(const std::string& reason);
    int Answer(const MmiSighting& seen, const std::string& answer, bool& sent);

    void Teardown();
    void CheckExpectations();
    void Summary();
    int Finish();
    void OnCommand(const testkit::RecordedCommand& command);

    const Options& o_;
    Timeline& timeline_;
    std::ostream& err_;
    const HostIo& io_;
    // Declared before host_, because members are built in declaration order and host_ is given
    // this value.
    const DWORD host_thread_;
    SimHost host_;
    // Keeps the first failure's code; Fail does not overwrite it, but Finish does after an
    // interrupt.
    int result_ = kExitOk;

    std::unique_ptr<InputSource> source_;
    // Built on *source_ and read from again after the scan, so it is declared second and destroyed
    // first.
    std::unique_ptr<ts::StreamIntake> intake_;
    WarningGate warnings_;
    // Points into the program list of intake_'s scan, so that list must not move or go away while
    // these pointers are in use.
    std::vector<const ts::ProgramInfo*> tune_list_;
    // Set once ChoosePrograms has checked the whole tune list. It stays false without a stream,
    // and then tuning and the CA PMT comparison are skipped.
    bool tune_ = false;

    std::unique_ptr<DebugCapture> debug_;
    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::SimCard> card_;
    std::unique_ptr<testkit::SimFilter> filter_;
    IBdaExtInterface* instance_ = nullptr;
    // Filled before the card's hook is installed and left alone afterwards, which is why OnCommand
    // reads it without the lock.
    std::set<uint32_t> failing_;
    // Id of the section request served last, handed to WaitForRequest so that it is not taken for
    // a new one.
    int32_t last_request_ = 0;
    std::vector<Tuned> tuned_;

    // What the card saw, from the worker's thread too.
    testkit::TkMutex count_mutex_;
    // Only ever grows. DeliverSections compares two readings of it to see whether a CA PMT arrived
    // in between.
    int ca_pmts_ = 0;
    Clock::time_point last_ca_pmt_at_;
    // The last CA PMT for each program number: a second one for the same program replaces the
    // first.
    CaPmtByProgram ca_pmt_by_program_;
    std::map<uint32_t, int> failed_commands_;

    // Host calls with a result: how often each gave true and false.
    std::vector<std::string> call_order_;
    // Keyed by label; call_order_ keeps the order of first use, which a sorted map would lose.
    std::map<std::string, std::pair<int, int>> call_results_;
};

// Reports a failure on the error stream, and as an event only for JSON output. The first code
// stays in result_: after a refused call, a later missing screen is still reported but leaves the
// exit code as it was. The code passed in is returned unchanged, so a caller can report and return
// in one statement.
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

void Simulation::Note(const std::string& message) {
    Event e = Make("warning", "host", message);
    e.fields.Str("message", message);
    Emit(e);
}

// Marks the run as failed without stopping it; whether to go on is up to the caller.
void Simulation::Refused(const std::string& call) {
    Fail(kExitPluginFailed, call + " returned false");
}

// Used just before the call it describes, so what the plug-in does during the call comes after it
// on the timeline.
void Simulation::CallEvent(const std::string& call, const std::string& shown, JsonObject args,
                           std::vector<std::string> details) {
    Event e = Make("call", "host", shown);
    e.details = std::move(details);
    e.fields.Str("call", call);
    e.fields.Raw("args", args.Text());
    Emit(e);
}

bool Simulation::Result(const std::string& call, uint8_t ok, bool refusal_fails,
                        const std::string& label) {
    // The label keeps EnableCi(1) and EnableCi(0) apart in the summary, while the event's "call"
    // field still has the bare name.
    const std::string key = label.empty() ? call : label;
    Event e = Make("return", "host", key + " -> " + (ok != 0 ? "true" : "false"));
    e.fields.Str("call", call).Bool("result", ok != 0);
    Emit(e);
    // Must come before the operator[] below, which creates the entry and would make each key look
    // known.
    if (call_results_.count(key) == 0) call_order_.push_back(key);
    auto& counts = call_results_[key];
    (ok != 0 ? counts.first : counts.second) += 1;
    // Callers pass false where a refusal is worth showing but must not change the exit code, such
    // as closing a menu that has already gone wrong.
    if (ok == 0 && refusal_fails) Refused(call);
    return ok != 0;
}

void Simulation::Warn(const ts::Event& w) {
    // A warning that is not admitted is left to the counts that Summary prints at the end.
    if (!warnings_.Admit(w)) return;
    Event e = Make("ts_warning", "ts",
                   std::string(ts::EventKindName(w.kind)) + " at " + std::to_string(w.offset) +
                       (w.pid >= 0 ? " (PID " + Hex16(static_cast<uint32_t>(w.pid)) + ")" : "") +
                       ": " + w.message);
    e.fields.Str("kind", ts::EventKindName(w.kind))
        .Int("offset", static_cast<int64_t>(w.offset))
        .Int("pid", w.pid)
        .Str("message", w.message);
    Emit(e);
}

// Opens the input, reads its program tables and hands over to ChoosePrograms, all before the
// plug-in is loaded. A code other than kExitOk makes Run go straight to Finish. The interrupted
// return skips Fail, because Finish sets that code itself.
int Simulation::ScanStream() {
    const std::string name = o_.udp          ? "udp://" + *o_.udp
                             : *o_.ts == "-" ? "standard input"
                                             : *o_.ts;
    std::string error;
    source_ = o_.udp ? OpenUdp(*o_.udp, o_.timeout_ms, error)
                     : OpenStreamFile(*o_.ts, o_.timeout_ms, error);
    if (!source_) return Fail(kExitFile, error);
    intake_ = std::make_unique<ts::StreamIntake>(*source_);
    const ts::ProgramScan& scan = intake_->Scan();
    if (Interrupted()) return kExitInterrupted;
    // Comes before the scan result is used: an empty file or one that is no transport stream would
    // otherwise be reported as lacking a PAT.
    if (const int code = CheckIntake(name); code != kExitOk) return code;

    const size_t size = intake_->reader().packet_size();
    Event opened = Make("stream", "ts",
                        name + ": " + Count(scan.packets, "packet", "packets") + " of " +
                            std::to_string(size) + " bytes read for the PAT" +
                            (scan.sdt ? ", the PMTs and the SDT" : " and the PMTs"));
    opened.fields.Str("file", name)
        .Int("packets", static_cast<int64_t>(scan.packets))
        .Int("packet_size", static_cast<int64_t>(size));
    Emit(opened);
    for (const ts::Event& warning : scan.events) Warn(warning);
    // The warnings collected by the scan have just been shown; the sink takes those met later,
    // while sections are being delivered.
    intake_->SetEventSink([this](const ts::Event& w) { Warn(w); });
    // Tells the user that the scan ended because a live source fell silent, not because the data
    // ran out.
    const std::string waited =
        source_->TimedOut() ? ", then no data for " + std::to_string(o_.timeout_ms) + " ms" : "";
    if (!scan.pat) {
        return Fail(kExitNoPsi, "no PAT within " + name + " (" +
                                    Count(scan.packets, "packet", "packets") + waited + ")");
    }
    if (scan.programs.empty()) return Fail(kExitNoPsi, "the PAT of " + name + " lists no program");
    return ChoosePrograms(name);
}

// Separates input that stayed silent, could not be read, was empty or is not a transport stream.
// Zero bytes are handled first, since a reader that got nothing has no lock either and would be
// reported as the wrong format.
int Simulation::CheckIntake(const std::string& name) {
    const ts::PacketReader& reader = intake_->reader();
    if (reader.bytes_read() == 0) {
        if (source_->TimedOut()) {
            return Fail(kExitFile, "no data from " + name + " within " +
                                       std::to_string(o_.timeout_ms) + " ms");
        }
        if (source_->Failed()) return Fail(kExitFile, "cannot read " + name);
        return Fail(kExitNotTs, name + (source_->Regular() ? " is empty" : " gave no data"));
    }
    if (!reader.locked()) {
        // Some bytes came before the read failed, so the fault lies with the input and not with
        // its format.
        if (source_->Failed()) return Fail(kExitFile, "cannot read " + name);
        return Fail(kExitNotTs,
                    name +
                        " is not an MPEG transport stream (no sync byte 0x47 repeating at "
                        "188, 192 or 204 bytes over " +
                        std::to_string(ts::PacketReader::kLockPackets) + " packets)");
    }
    return kExitOk;
}

// Text that parses as a number up to 65535 is taken as a program number and is not tried as a
// service name; anything else is looked up as a name. On failure `out` is null and the message
// lists what the stream does offer.
int Simulation::Resolve(const std::string& wanted, const std::string& name,
                        const ts::ProgramInfo*& out) {
    const ts::ProgramScan& scan = intake_->scan();
    uint64_t number = 0;
    if (ParseUnsigned(wanted, 0xFFFF, number)) {
        out = scan.Find(static_cast<uint16_t>(number));
        if (out != nullptr) return kExitOk;
        std::string list;
        for (const ts::ProgramInfo& p : scan.programs) {
            list += (list.empty() ? "" : ", ") + std::to_string(p.program_number);
        }
        return Fail(kExitNoProgram,
                    "no program " + wanted + " in the PAT of " + name + " (it lists " + list + ")");
    }
    out = scan.FindService(wanted);
    if (out != nullptr) return kExitOk;
    std::string names;
    for (const ts::ProgramInfo& p : scan.programs) {
        if (p.service) names += (names.empty() ? "\"" : ", \"") + p.service->name + "\"";
    }
    return Fail(kExitNoProgram,
                "no single service named \"" + wanted + "\" in " + name +
                    (names.empty() ? " (it has no SDT names)" : " (the SDT names " + names + ")"));
}

// Fills tune_list_, emits an event for each program of the PAT, then checks the whole list.
// Problems with a later zap target therefore show up before the plug-in is loaded and not halfway
// through the zapping.
int Simulation::ChoosePrograms(const std::string& name) {
    const ts::ProgramScan& scan = intake_->scan();
    // Later assignments win: a service replaces a program, and either replaces the zap list.
    std::vector<std::string> wanted = o_.zap;
    if (o_.program) wanted = {std::to_string(*o_.program)};
    if (o_.service) wanted = {*o_.service};
    int code = kExitOk;
    if (wanted.size() == 1 && wanted[0] == "all") {
        for (const ts::ProgramInfo& p : scan.programs) {
            // "all" passes over programs without a PMT, whereas one asked for by number or name
            // stays in the list and fails the check below.
            if (p.pmt) tune_list_.push_back(&p);
        }
    } else if (wanted.empty()) {
        if (const ts::ProgramInfo* first = scan.FirstWithPmt()) tune_list_.push_back(first);
    } else {
        for (const std::string& w : wanted) {
            const ts::ProgramInfo* p = nullptr;
            // After the first failure the remaining names are not resolved, but the loop below
            // still shows the programs, which helps the user pick a valid one.
            if (code == kExitOk) code = Resolve(w, name, p);
            if (p != nullptr) tune_list_.push_back(p);
        }
    }
    for (const ts::ProgramInfo& p : scan.programs) {
        const bool selected =
            std::find(tune_list_.begin(), tune_list_.end(), &p) != tune_list_.end();
        Emit(ProgramEvent(p, selected && !o_.list));
    }
    // With --list the events above are the result; the list is not checked and tune_ stays false.
    if (code != kExitOk || o_.list) return code;
    if (tune_list_.empty()) {
        return Fail(kExitNoPsi, "no program of the PAT has a PMT within " + name);
    }
    for (const ts::ProgramInfo* p : tune_list_) {
        if (!p->pmt) {
            return Fail(kExitNoPsi, "no PMT for program " + std::to_string(p->program_number) +
                                        " on PID " + Hex16(p->pmt_pid) + " within " + name);
        }
        ts::HostService service;
        std::string error;
        // A trial build whose record is thrown away: it shows that the service can be built with
        // the chosen track. Tune builds it again from the PMT it is given, which can be a newer
        // one.
        if (!ts::BuildService(*p->pmt, p->pmt_pid, o_.track, service, error)) {
            return Fail(kExitNoProgram, error);
        }
    }
    tune_ = true;
    return kExitOk;
}

// The card's hook, run for each device command. It passes screen and state reads to host_, counts
// failures and CA PMTs under the lock, and puts the command on the timeline.
void Simulation::OnCommand(const testkit::RecordedCommand& command) {
    // Both reads are noted before the verbose check below, so hiding the polls from the timeline
    // does not hide them from the host, whose screen waits rest on them.
    if (command.code == QORLIX_IOCTL_CI_GET_MMI) host_.NoteScreenRead(command.sequence);
    if (command.code == QORLIX_IOCTL_CI_GET_STATE) host_.NoteStateRead(command.sequence);
    // The polls read state and screen five times a second.
    const bool poll =
        command.code == QORLIX_IOCTL_CI_GET_MMI || command.code == QORLIX_IOCTL_CI_GET_STATE;
    const bool fails = failing_.count(command.code) != 0;
    {
        testkit::TkLockGuard held(count_mutex_);
        if (fails) ++failed_commands_[command.code];
        if (command.code == QORLIX_IOCTL_CI_SEND_PMT) {
            ++ca_pmts_;
            last_ca_pmt_at_ = Clock::now();
            // Byte 0 is the list management and bytes 1 and 2 are the program number, high byte
            // first: 01 02 is program 258. A shorter input still counts as a CA PMT but cannot be
            // filed under a program.
            if (command.input.size() >= 3) {
                const auto program =
                    static_cast<uint16_t>(command.input[1] << 8 | command.input[2]);
                ca_pmt_by_program_[program] = command.input;
            }
        }
    }
    if (poll && !o_.verbose) return;
    // Emitted after the lock is released, so count_mutex_ is not held while the timeline writes.
    Emit(CardEvent(command, host_.ThreadName(), fails));
}

// Loads the library, asks for its offline information, builds the card and filter, and creates the
// instance. A library that cannot be used or a missing instance ends the run; a refused
// information call only sets the exit code, and the session goes on.
int Simulation::LoadAndCreate() {
    const std::string path = o_.plugin.empty() ? testkit::defaultPluginPath() : o_.plugin;
    debug_ = std::make_unique<DebugCapture>([this](const std::string& line) {
        Event e = Make("debug", "plug-in", "debug output: " + line);
        e.fields.Str("text", line);
        Emit(e);
    });
    DebugCapture* capture = debug_.get();
    // Waiting debug lines are drained ahead of each event, which keeps them near what caused them.
    // The captured raw pointer is valid until Teardown, which removes this callback before it
    // destroys debug_.
    timeline_.SetBeforeEmit([capture] { capture->Drain(); });
    library_ = std::make_unique<testkit::PluginLibrary>(path);
    if (!library_->loaded()) {
        return Fail(kExitPluginLoad, "cannot use the plug-in " + path + ": " + library_->error());
    }
    Event loaded = Make("load", "host", "loaded " + path + " (its three exports found)");
    loaded.fields.Str("plugin", path);
    Emit(loaded);

    BdaExtInfo offline;
    // A field the plug-in does not write keeps the CC bytes and cannot pass for a real zero.
    std::memset(&offline, 0xCC, sizeof offline);
    const uint8_t got = library_->getOfflineInfo(0, &offline);
    Emit(InfoEvent("offline_info", "BdaExt_GetOfflineInfo", got, offline));
    if (got == 0) Refused("BdaExt_GetOfflineInfo");

    card_ = std::make_unique<testkit::SimCard>();
    filter_ = std::make_unique<testkit::SimFilter>();
    filter_->addPin(testkit::inputPin(card_.get()));
    if (o_.no_cam) card_->cam().remove();
    for (const uint32_t code : o_.fail_commands) {
        // The failures, like the removed module, are in place before the instance is created, so
        // even the first command it sends meets them.
        card_->setResult(code, testkit::kCardDeviceFailure);
        failing_.insert(code);
    }
    // Installed before the instance is created, so commands sent during creation are recorded too.
    // It calls back into this object, which must therefore outlive the plug-in's use of the card.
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

// Makes the optional satellite calls in a fixed order: LNB power, LNB parameters, then the DiSEqC
// messages. A refusal sets the exit code, but the remaining calls and the rest of the session
// still follow.
void Simulation::SatCommands() {
    if (o_.lnb_power) {
        JsonObject args;
        args.Bool("on", *o_.lnb_power);
        CallEvent("SetLnbPower", std::string("SetLnbPower(") + (*o_.lnb_power ? "1" : "0") + ")",
                  args);
        Result("SetLnbPower", instance_->SetLnbPower(*o_.lnb_power ? 1 : 0));
    }
    if (o_.lnb && !Interrupted()) {
        const LnbOption& l = *o_.lnb;
        // Kind 1 carries the LNB parameters; the loop below uses kind 0 for DiSEqC bytes.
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
            .Bool("single_frequency", l.single_frequency)
            .Int("option2", l.option2);
        CallEvent("SendSatCommand", "SendSatCommand(LNB parameters)", args,
                  {"power " + std::to_string(l.power) + ", option1 " + std::to_string(l.option1) +
                   ", option2 " + std::to_string(l.option2) + ", frequencies " +
                   std::to_string(l.frequency1) + "/" + std::to_string(l.frequency2) + "/" +
                   std::to_string(l.frequency3) + (l.single_frequency ? " (one frequency)" : "")});
        Result("SendSatCommand", instance_->SendSatCommand(&command));
    }
    // Each message is a call of its own, in the order given, and all share one repeat count and
    // delay.
    for (const std::vector<uint8_t>& message : o_.diseqc) {
        if (Interrupted()) return;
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
        Result("SendSatCommand", instance_->SendSatCommand(&command));
    }
}

// Puts the SetService call on the timeline with the record's contents. It does not make the call;
// Tune does so straight afterwards with the same record.
void Simulation::ShowService(const ts::HostService& service) {
    const ServiceRecord& r = service.record;
    std::string tracks;
    JsonArray track_json;
    for (size_t i = 0; i < service.tracks.size(); ++i) {
        const ts::AudioTrack& t = service.tracks[i];
        // Two tracks read as "0: 0x0101 deu, 1: 0x0102 eng"; the index is the value SelectedTrack
        // refers to.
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
    std::vector<std::string> details = {
        "ProgramNumber " + std::to_string(r.ProgramNumber) + ", PmtPid " + Hex16(r.PmtPid) +
            ", PrimaryPid " + Hex16(r.PrimaryPid) + ", SelectedTrack " +
            std::to_string(r.SelectedTrack) + ", cookie \"" + CookieText(r.Cookie) + "\"",
        "Tracks: " + (tracks.empty() ? std::string("none") : tracks)};
    if (service.tracks_left_out > 0) {
        args.Int("tracks_left_out", static_cast<int64_t>(service.tracks_left_out));
        details.push_back(
            Count(service.tracks_left_out, "more audio stream does", "more audio streams do") +
            " not fit the record's " + std::to_string(ts::kServiceTrackSlots) + " tracks");
    }
    CallEvent("SetService", "SetService(program " + std::to_string(r.ProgramNumber) + ", apply 1)",
              args, details);
}

// Switches to one program: builds the record, calls SetService, waits for the plug-in to ask for
// sections, delivers them and stores how long it took. Follow uses it as well, with a newer PMT of
// the same program, which is why the PMT is passed separately from the program.
int Simulation::Tune(const ts::ProgramInfo& program, const ts::Pmt& pmt, bool zapping) {
    ts::HostService service;
    std::string error;
    if (!ts::BuildService(pmt, program.pmt_pid, o_.track, service, error)) {
        return Fail(kExitNoProgram, error);
    }
    if (service.tracks_left_out > 0) {
        Note("program " + std::to_string(pmt.program_number) + " has " +
             std::to_string(service.tracks.size() + service.tracks_left_out) +
             " audio streams; the ServiceRecord holds " + std::to_string(ts::kServiceTrackSlots) +
             ", so " + Count(service.tracks_left_out, "is", "are") + " left out");
    }
    ShowService(service);
    // Taken before the call, so both measured times include the time spent inside SetService.
    const Clock::time_point set_at = Clock::now();
    instance_->SetService(&service.record, 1);

    SectionRequest request;
    // Passing the id of the last request keeps the previous tune's request from being taken as the
    // reply to this SetService.
    if (!host_.WaitForRequest(o_.timeout_ms, last_request_, request)) {
        if (Interrupted()) return kExitInterrupted;
        return Fail(kExitPluginFailed, "the plug-in asked for no PMT sections within " +
                                           std::to_string(o_.timeout_ms) + " ms of SetService");
    }
    last_request_ = request.id;
    if (const int code = DeliverSections(request); code != kExitOk) return code;
    Tuned t;
    t.program = pmt.program_number;
    {
        testkit::TkLockGuard held(count_mutex_);
        // DeliverSections succeeds only if a CA PMT arrived after it started, so this time belongs
        // to the current tune and not to an earlier one.
        t.to_ca_pmt_us = UsBetween(set_at, last_ca_pmt_at_);
    }
    t.to_stop_us = UsBetween(set_at, host_.StopTime(request.id));
    tuned_.push_back(t);
    if (zapping) {
        Event e = Make("zap", "host",
                       "zap " + std::to_string(tuned_.size()) + " to program " +
                           ProgramLabel(program) + ": CA PMT at the card after " +
                           Ms(t.to_ca_pmt_us) + ", StopSectionFilter after " + Ms(t.to_stop_us));
        e.fields.Int("zap", static_cast<int64_t>(tuned_.size()))
            .Int("program", t.program)
            .Int("to_ca_pmt_us", t.to_ca_pmt_us)
            .Int("to_stop_us", t.to_stop_us);
        Emit(e);
    }
    return kExitOk;
}

// Hands one section to the plug-in and tells the intake whether to read on: true continues, false
// stops. An interrupt stops it, and so does the plug-in ending its request. `delivered` counts
// sections really passed on, for the error text in DeliverSections.
bool Simulation::OnSection(const SectionRequest& request, std::span<const uint8_t> section,
                           int& delivered) {
    if (Interrupted()) return false;
    // Bytes 3 and 4 are the program number and bits 1 to 5 of byte 5 the version: 00 65 C7 gives
    // program 101, version 3. A section too short for a field shows -1 instead of being read past
    // its end.
    const int program = section.size() >= 5 ? (section[3] << 8 | section[4]) : -1;
    const int version = section.size() >= 6 ? (section[5] >> 1 & 0x1F) : -1;
    const std::string what = "table_id " + Hex8(section[0]) + ", program " +
                             std::to_string(program) + ", version " + std::to_string(version);
    // A host's section filter passes current sections only.
    if (section.size() >= 6 && (section[1] & 0x80) != 0 && (section[5] & 1) == 0) {
        if (o_.verbose) {
            Event e = Make("skipped_section", "host",
                           "skipped a next section (current_next_indicator 0): " + what);
            e.fields.Int("pid", request.pid).Int("program", program).Int("version", version);
            Emit(e);
        }
        // True, so that the intake reads on to a section that is in force.
        return true;
    }
    Event e = Make("call", "host",
                   "OnSection(" + what + ", " + std::to_string(section.size()) +
                       " bytes from PID " + Hex16(request.pid) + ")");
    JsonObject args;
    args.Int("pid", request.pid)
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
    // Only a section of the requested program earns the wait. Several programs can share a PMT
    // PID, and waiting a second for each foreign section would slow the run; with 0 the call just
    // checks whether the request has already ended.
    const bool ours = program == static_cast<int>(request.program);
    return !host_.WaitForStop(request.id, ours ? kSectionActMs : 0);
}

// Feeds sections from the requested PID until the plug-in stops its request or the stream ends.
// Success takes both a stopped request and a CA PMT that reached the card in the meantime; a stop
// alone counts as a failure of the plug-in.
int Simulation::DeliverSections(const SectionRequest& request) {
    // Checked before the cast to 16 bits below, which would turn 65792 into PID 256.
    if (request.pid > ts::kMaxPid) {
        return Fail(kExitPluginFailed, "the plug-in asked for PID " + std::to_string(request.pid) +
                                           ", which no stream carries");
    }
    int delivered = 0;
    int ca_pmts_before = 0;
    {
        testkit::TkLockGuard held(count_mutex_);
        // Read before the first section is delivered, so a CA PMT left from an earlier program
        // does not count for this one.
        ca_pmts_before = ca_pmts_;
    }
    intake_->Run(static_cast<uint16_t>(request.pid), [&](std::span<const uint8_t> section) {
        return OnSection(request, section, delivered);
    });
    if (Interrupted()) return kExitInterrupted;
    // The intake may have stopped because the stream ran out, so the plug-in still gets the full
    // timeout to deal with the last section.
    if (!host_.WaitForStop(request.id, o_.timeout_ms)) {
        if (Interrupted()) return kExitInterrupted;
        return Fail(kExitPluginFailed, "the plug-in did not stop its section request on PID " +
                                           Hex16(request.pid) + " within " +
                                           std::to_string(o_.timeout_ms) + " ms after the " +
                                           Count(delivered, "section", "sections") + " on it");
    }
    testkit::TkLockGuard held(count_mutex_);
    if (ca_pmts_ == ca_pmts_before) {
        return Fail(kExitPluginFailed,
                    "the plug-in stopped its section request without "
                    "sending a CA PMT to the card");
    }
    return kExitOk;
}

// Watches the program's PMT PID after tuning and tunes again at each new version, until the stream
// ends, a tune fails or the user interrupts.
int Simulation::Follow(const ts::ProgramInfo& program) {
    ts::Pmt current = *program.pmt;
    ts::Pmt next;
    Event start = Make("follow", "host",
                       "following PID " + Hex16(program.pmt_pid) +
                           " for new versions of the PMT of program " + ProgramLabel(program));
    start.fields.Int("program", program.program_number).Int("pmt_pid", program.pmt_pid);
    Emit(start);
    // The intake reads on while this returns true. It returns false on a PMT that is in force,
    // belongs to this program and has another version than the current one; repeats, next sections
    // and other programs are passed over. `next` then holds the PMT the loop below works with.
    const auto changed = [&](std::span<const uint8_t> section) {
        if (Interrupted()) return false;
        std::string ignored;
        return !(section[0] == ts::kPmtTableId && ts::ParsePmt(section, next, ignored) &&
                 next.current_next && next.program_number == program.program_number &&
                 next.version != current.version);
    };
    int changes = 0;
    // A false result from Run means that the stream ended. An interrupt also makes the callback
    // return false, hence the second test.
    while (intake_->Run(program.pmt_pid, changed) && !Interrupted()) {
        ++changes;
        Event e = Make("pmt_change", "ts",
                       "program " + ProgramLabel(program) + ": PMT version " +
                           std::to_string(current.version) + " -> " + std::to_string(next.version));
        e.details = PmtChanges(current, next);
        JsonArray lines;
        for (const std::string& line : e.details) lines.Str(line);
        e.fields.Int("program", program.program_number)
            .Int("old_version", current.version)
            .Int("version", next.version)
            .Raw("changes", lines.Text());
        Emit(e);
        // Moved on before tuning, so the new version is the one later sections are compared with
        // and repeats of it are ignored.
        current = next;
        if (const int code = Tune(program, current, false); code != kExitOk) return code;
    }
    if (Interrupted()) return kExitInterrupted;
    Event end = Make("follow_end", "host",
                     "the stream ended after " + Count(changes, "PMT change", "PMT changes"));
    end.fields.Int("changes", changes);
    Emit(end);
    return kExitOk;
}

// Needs at least one entry in tuned_, since back() and the median read from the vectors. That
// holds because Services calls it after tuning a list that ChoosePrograms has checked is not
// empty.
void Simulation::ZapSummary() {
    std::vector<int64_t> ca, stop;
    for (const Tuned& t : tuned_) {
        ca.push_back(t.to_ca_pmt_us);
        stop.push_back(t.to_stop_us);
    }
    std::sort(ca.begin(), ca.end());
    std::sort(stop.begin(), stop.end());
    const auto median = [](const std::vector<int64_t>& v) {
        // Expects sorted values. An odd count gives the middle one; an even count gives the mean
        // of the middle two, rounded down: 900, 1000, 1101, 3000 gives 1050.
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    Event e =
        Make("zap_summary", "host",
             Count(tuned_.size(), "zap", "zaps") + ": SetService to CA PMT median " +
                 Ms(median(ca)) + ", worst " + Ms(ca.back()) + "; to StopSectionFilter median " +
                 Ms(median(stop)) + ", worst " + Ms(stop.back()));
    e.fields.Int("zaps", static_cast<int64_t>(tuned_.size()))
        .Int("ca_pmt_median_us", median(ca))
        .Int("ca_pmt_worst_us", ca.back())
        .Int("stop_median_us", median(stop))
        .Int("stop_worst_us", stop.back());
    Emit(e);
}

int Simulation::Services() {
    const bool zapping = !o_.zap.empty();
    for (const ts::ProgramInfo* p : tune_list_) {
        if (Interrupted()) return kExitInterrupted;
        if (const int code = Tune(*p, *p->pmt, zapping); code != kExitOk) return code;
    }
    // Printed before following starts, so tunes caused by PMT changes do not enter the zap
    // figures.
    if (zapping) ZapSummary();
    if (o_.follow) return Follow(*tune_list_.front());
    return kExitOk;
}

// Gets the next answer from the script, the keyboard or plain input. False means that there are no
// more, and the caller then closes the menu. The screen only matters for the prompt and for hiding
// what is typed.
bool Simulation::NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer) {
    if (o_.mmi == MmiMode::Script) {
        if (step >= o_.mmi_steps.size()) return false;
        answer = o_.mmi_steps[step++];
        return true;
    }
    const bool keyboard = Keyboard();
    if (o_.mmi == MmiMode::Default && !keyboard) {
        // With no script and nobody at a keyboard the menu is closed at its first screen, so an
        // unattended run does not wait for input.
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
    // The echo comes back however the read ends, an interrupt included.
    struct EchoOff {
        const HostIo& io;
        std::ostream& out;
        const bool on;
        EchoOff(const HostIo& i, std::ostream& o, bool hide) : io(i), out(o), on(hide) {
            // `on` is true only when the HostIo has an echo function, so the call needs no test of
            // its own.
            if (on) io.echo(false);
        }
        ~EchoOff() {
            if (!on) return;
            io.echo(true);
            // The user's Enter was not echoed either, so the line break is written here.
            out << '\n';
        }
    } hidden(io_, prompt_out, keyboard && enquiry && screen.blind && io_.echo);
    std::string line;
    if (!std::getline(*io_.in, line)) return false;
    // Input with CRLF line ends leaves a CR on the line, which would otherwise count as part of
    // the answer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer = line;
    ++step;
    return true;
}

// An empty reason means an ordinary close, and only then does a refusal fail the run; after
// trouble the plug-in may refuse without changing the exit code. The return value is result_, so
// an earlier failure is passed on.
int Simulation::CloseMmi(const std::string& reason) {
    host_.ShowMmi(false);
    CallEvent("CloseMmi", "CloseMmi(0)", JsonObject().Int("slot", 0));
    Result("CloseMmi", instance_->CloseMmi(0), reason.empty());
    return result_;
}

// Waits for a screen read after `after` that is not the one just answered:
// a module that ignores an answer keeps showing the same screen.
bool Simulation::WaitForScreen(uint64_t after, const std::optional<MmiScreen>& answered,
                               MmiSighting& seen, bool& stayed) {
    stayed = false;
    // One deadline covers the whole wait, so a module that keeps showing the same screen cannot
    // prolong it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
    for (;;) {
        const int64_t left = MsBetween(Clock::now(), deadline);
        if (left <= 0 || !host_.WaitForMmi(after, static_cast<DWORD>(left), seen)) return false;
        // An empty slot ends the wait at once. Without an earlier answer the first screen will do,
        // whatever it shows.
        if (seen.no_module || !answered || !(seen.screen == *answered)) return true;
        // Lets the caller tell an ignored answer from a plug-in that showed no screen at all.
        stayed = true;
        after = seen.read;
    }
}

// Turns the answer text into an AnswerMmi call. Text for an enquiry goes with choice -1, a menu or
// list choice goes with empty text, and "cancel" becomes choice 0 on any screen. `sent` turns true
// only when the plug-in accepted the call.
int Simulation::Answer(const MmiSighting& seen, const std::string& answer, bool& sent) {
    sent = false;
    const MmiScreen& s = seen.screen;
    const bool enquiry = s.kind == MmiScreen::Kind::Enquiry;
    Event e = Make("mmi_answer", "user", "");
    e.fields.Str("screen", s.title);
    int32_t choice = -1;
    testkit::WString text;
    if (enquiry && answer != "cancel") {
        // A blind enquiry's answer, a PIN for example, is shown as stars, one for each byte.
        const std::string shown = s.blind ? std::string(answer.size(), '*') : answer;
        e.headline = "answer \"" + shown + "\" to \"" + s.prompt + "\"";
        e.fields.Str("action", "answer")
            .Str("text", shown)
            .Int("length", static_cast<int64_t>(answer.size()));
        text = testkit::utf8ToUtf16(answer);
    } else {
        uint64_t n = 0;
        if (answer != "cancel" && !ParseUnsigned(answer, 0x7FFFFFFF, n)) {
            // The menu is closed before the error is reported. Giving a reason keeps a refused
            // close from setting result_ first, ahead of the usage error.
            CloseMmi("bad answer");
            return Fail(kExitUsage, "MMI answer '" + answer + "' is not a choice for the " +
                                        KindName(s.kind) + " \"" + s.title +
                                        "\" (a number, 0 = back, or close)");
        }
        choice = static_cast<int32_t>(n);
        // With the items "Info" and "Card", choice 2 reads: choose 2 "Card". A number beyond the
        // items is shown alone, which also keeps the index within the vector.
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
    // Only an enquiry's text goes with -1. The length is in UTF-16 units, so it can differ from
    // the byte count in the event above.
    if (choice == -1) args.Int("text_length", static_cast<int64_t>(text.size()));
    CallEvent("AnswerMmi", "AnswerMmi(0, " + std::to_string(choice) + ")", args);
    if (!Result("AnswerMmi", instance_->AnswerMmi(0, choice, text.c_str()))) {
        host_.ShowMmi(false);
        return result_;
    }
    sent = true;
    return kExitOk;
}

// Opens the module's menu and answers screen after screen until an answer says close, the answers
// run out, the module is gone or something fails. `after` is a sequence mark: only screens read
// later than it are considered.
int Simulation::WalkMmi() {
    if (o_.mmi == MmiMode::None) return kExitOk;
    host_.ShowMmi(true);
    // Taken before OpenMmi, so a screen that is read while the call is still running is not
    // missed.
    uint64_t after = testkit::tkNextSequence();
    CallEvent("OpenMmi", "OpenMmi(0)", JsonObject().Int("slot", 0));
    if (!Result("OpenMmi", instance_->OpenMmi(0))) {
        host_.ShowMmi(false);
        return result_;
    }
    size_t step = 0;
    std::optional<MmiScreen> answered;
    // For closes the user did not ask for: the reason goes on the timeline and makes a refused
    // CloseMmi harmless to the exit code.
    const auto close_because = [this](const std::string& why) {
        Event e = Make("mmi_answer", "user", "close the menu (" + why + ")");
        e.fields.Str("screen", "").Str("action", "close").Str("reason", why);
        Emit(e);
        return CloseMmi(why);
    };
    while (true) {
        MmiSighting seen;
        bool stayed = false;
        if (!WaitForScreen(after, answered, seen, stayed)) {
            if (Interrupted()) return close_because("interrupted");
            // Staying on a screen is the module's behaviour, so it is noted and the menu closed
            // without a failure; no screen at all counts against the plug-in.
            if (stayed) {
                Note("the module stayed on \"" + answered->title + "\": it ignored the answer");
                return close_because("the module ignored the answer");
            }
            close_because("no screen");
            return Fail(kExitPluginFailed, "no MMI screen from the plug-in within " +
                                               std::to_string(o_.timeout_ms) + " ms");
        }
        if (seen.no_module) return close_because("no module in the slot");
        std::string answer;
        if (!NextAnswer(seen.screen, step, answer)) {
            return close_because(Interrupted() ? "interrupted" : "no more answers");
        }
        if (answer == "close") {
            Event e = Make("mmi_answer", "user", "close the menu");
            e.fields.Str("screen", seen.screen.title).Str("action", "close");
            Emit(e);
            return CloseMmi("");
        }
        const std::string misfit = AnswerMisfit(seen.screen, answer);
        const bool keyboard = Keyboard();
        uint64_t number = 0;
        // A person at the keyboard gets another try, both for an answer that does not fit and for
        // one that is no number. Other answers go through: the misfit is reported, then sent
        // anyway so the module's reaction can be seen, unless --strict ends the run.
        if (keyboard && (!misfit.empty() ||
                         (seen.screen.kind != MmiScreen::Kind::Enquiry && answer != "cancel" &&
                          !ParseUnsigned(answer, 0x7FFFFFFF, number)))) {
            err_ << (misfit.empty()
                         ? "'" + answer + "' is not a choice: a number, 0 = back, or close"
                         : misfit)
                 << '\n';
            // Without this, WaitForScreen would take the screen for one already answered and skip
            // it.
            answered.reset();
            after = seen.read - 1;  // the same screen, asked again
            continue;
        }
        if (!misfit.empty()) {
            Event w = Make("mmi_warning", "user", misfit);
            w.fields.Str("screen", seen.screen.title).Str("message", misfit);
            Emit(w);
            if (o_.strict) {
                close_because("answer does not fit the screen");
                return Fail(kExitMmiMismatch, misfit + " (--strict)");
            }
        }
        bool sent = false;
        if (const int code = Answer(seen, answer, sent); code != kExitOk || !sent) return code;
        // Remembered only once the answer was accepted, so that WaitForScreen can recognise the
        // same screen coming back.
        answered = seen.screen;
        // Screens read from here on show the module's answer to it.
        after = testkit::tkNextSequence();
    }
}

// Undoes what LoadAndCreate built, in the order the parts depend on each other: CI off, instance
// destroyed, references checked, library unloaded, debug capture ended. Parts that were not
// reached are skipped, so it fits a run that stopped at any stage.
void Simulation::Teardown() {
    if (instance_ != nullptr) {
        CallEvent("EnableCi", "EnableCi(0)", JsonObject().Bool("on", false));
        // A refusal is shown and counted, but at this point it does not fail the run.
        Result("EnableCi", instance_->EnableCi(0), false, "EnableCi(0)");
        CallEvent("BdaExt_DestroyInstance", "BdaExt_DestroyInstance");
        library_->destroy(instance_);
        instance_ = nullptr;
        std::vector<std::string> problems;
        // Checked after the instance is destroyed, since a live one may rightly hold references to
        // the card and filter.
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
        // Comes after destroy, which runs the plug-in's own code and needs the library in memory.
        library_.reset();
        Emit(Make("unload", "host", "plug-in unloaded"));
    }
    // Done after the unload event, which still drains debug lines written during unloading, and
    // before debug_ goes, because the callback holds a raw pointer to it.
    timeline_.SetBeforeEmit(nullptr);
    debug_.reset();
}

// Saves the CA PMTs of this run or compares them with a file, or both. The comparison goes through
// the programs seen in the run: one listed only in the file gets no event, and one missing from
// the file is shown but does not fail. Only differing bytes lead to kExitExpectDiffers.
void Simulation::CheckExpectations() {
    CaPmtByProgram got;
    {
        // Copied under the lock so that the file work and the events below run without holding it.
        testkit::TkLockGuard held(count_mutex_);
        got = ca_pmt_by_program_;
    }
    std::string error;
    // Saving comes first and does not depend on the comparison, so the new bytes are on disk even
    // when they differ.
    if (o_.save && !WriteExpectations(*o_.save, got, error)) Fail(kExitFile, error);
    if (!o_.expect) return;
    CaPmtByProgram expected;
    if (!ReadExpectations(*o_.expect, expected, error)) {
        Fail(kExitFile, error);
        return;
    }
    int differing = 0;
    for (const auto& [program, bytes] : got) {
        const auto it = expected.find(program);
        Event e = Make("expect", "host", "");
        e.fields.Int("program", program);
        if (it == expected.end()) {
            e.headline =
                "program " + std::to_string(program) + ": no CA PMT expected in " + *o_.expect;
            e.fields.Str("result", "not expected");
        } else if (it->second == bytes) {
            e.headline = "program " + std::to_string(program) + ": the CA PMT is the one expected";
            e.fields.Str("result", "same");
        } else {
            ++differing;
            e.headline =
                "program " + std::to_string(program) + ": the CA PMT differs from " + *o_.expect;
            e.details = ByteDifferences(it->second, bytes);
            JsonArray lines;
            for (const std::string& line : e.details) lines.Str(line);
            e.fields.Str("result", "differs")
                .Str("expected", testkit::hexDump(it->second))
                .Str("bytes", testkit::hexDump(bytes))
                .Raw("differences", lines.Text());
        }
        Emit(e);
    }
    if (differing > 0) {
        Fail(kExitExpectDiffers,
             Count(differing, "CA PMT differs", "CA PMTs differ") + " from " + *o_.expect);
    }
}

// Prints the counts of warnings held back, then one line for each command made to fail and each
// call with a result. It runs after Teardown, so EnableCi(0) is included.
void Simulation::Summary() {
    for (const WarningGate::Held& h : warnings_.HeldBack()) {
        const std::string kind = ts::EventKindName(h.kind);
        Event e = Make("ts_warning_summary", "ts",
                       Count(h.count, "more " + kind + " warning", "more " + kind + " warnings") +
                           (h.pid >= 0 ? " on PID " + Hex16(static_cast<uint32_t>(h.pid)) : "") +
                           " not shown (--max-warnings " + std::to_string(o_.max_warnings) + ")");
        e.fields.Str("kind", kind)
            .Int("pid", h.pid)
            .Int("not_shown", static_cast<int64_t>(h.count));
        Emit(e);
    }
    // Nothing was called, as with --list, so an empty summary is left out.
    if (call_order_.empty() && failed_commands_.empty()) return;
    Event e = Make("summary", "host", "summary");
    JsonArray failed;
    {
        testkit::TkLockGuard held(count_mutex_);
        for (const auto& [code, n] : failed_commands_) {
            e.details.push_back("the card failed " + ShortCommand(code) + " " +
                                Count(n, "time", "times") + " (--fail)");
            failed.Raw(
                JsonObject().Str("command", testkit::commandName(code)).Int("count", n).Text());
        }
    }
    JsonArray calls;
    for (const std::string& call : call_order_) {
        const auto [yes, no] = call_results_[call];
        // Two accepted calls and one refused read "SendSatCommand: 2 x true, 1 x false"; a count
        // of zero is left out.
        e.details.push_back(call + ": " + (yes > 0 ? std::to_string(yes) + " x true" : "") +
                            (yes > 0 && no > 0 ? ", " : "") +
                            (no > 0 ? std::to_string(no) + " x false" : ""));
        calls.Raw(JsonObject().Str("call", call).Int("true", yes).Int("false", no).Text());
    }
    e.fields.Raw("failed_commands", failed.Text()).Raw("calls", calls.Text());
    Emit(e);
}

// Each path through Run ends here, so teardown and the exit event happen however far the run got.
// The exit event comes last, after everything that can still change the code.
int Simulation::Finish() {
    Teardown();
    if (tune_ && (o_.expect || o_.save)) CheckExpectations();
    Summary();
    if (Interrupted()) {
        // An interrupt replaces a failure already recorded, which may be no more than a stage cut
        // short.
        result_ = kExitInterrupted;
        err_ << "bdaext-host: interrupted\n";
        err_.flush();
        Emit(Make("interrupted", "host", "interrupted: the run was torn down early"));
    }
    Event done = Make("exit", "host", "exit code " + std::to_string(result_));
    done.fields.Int("exit_code", result_);
    Emit(done);
    return result_;
}

// Runs the stages in order. Their failures are already in result_ through Fail, so the returned
// codes only decide whether the next stage starts. The repeated interrupt tests let Ctrl-C skip
// what is left and still reach the teardown.
int Simulation::Run() {
    for (const std::string& note : o_.notes) Note(note);
    if (o_.HasStream() && ScanStream() != kExitOk) return Finish();
    if (o_.list) return Finish();
    if (!Interrupted() && LoadAndCreate() == kExitOk && !Interrupted()) {
        SatCommands();
        if (!Interrupted()) {
            CallEvent("EnableCi", "EnableCi(1)", JsonObject().Bool("on", true));
            // CI must be on before a program is set or a menu opened. Without a stream Services is
            // skipped and the menu is still walked; if a tune fails, the menu is not opened.
            if (Result("EnableCi", instance_->EnableCi(1), true, "EnableCi(1)") && !Interrupted() &&
                (!tune_ || Services() == kExitOk) && !Interrupted()) {
                WalkMmi();
            }
        }
    }
    return Finish();
}

}  // namespace

// Parses the arguments and runs one simulation. Help and version return before a timeline exists,
// so their text stands alone on the output.
int RunHostSimulator(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const HostIo& io) {
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        err << "bdaext-host: error: " << error << '\n';
        // The options did not parse, so the arguments themselves are searched for the JSON switch.
        // A JSON reader then still gets an error and an exit event like those of a full run.
        if (WantsJson(args)) {
            Timeline timeline(out, true);
            Event e = Make("error", "error", error);
            e.fields.Int("exit_code", kExitUsage).Str("message", error);
            timeline.Emit(e);
            Event done = Make("exit", "host", "");
            done.fields.Int("exit_code", kExitUsage);
            timeline.Emit(done);
        }
        return kExitUsage;
    }
    if (options.help) {
        out << UsageText();
        return kExitOk;
    }
    if (options.version) {
        out << VersionText();
        return kExitOk;
    }
    Timeline timeline(out, options.json);
    // Built after the timeline it refers to, and so destroyed before it.
    Simulation simulation(options, timeline, err, io);
    return simulation.Run();
}

}  // namespace zuvi::host
