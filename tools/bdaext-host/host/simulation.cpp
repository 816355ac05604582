#include "tools/bdaext-host/host/simulation.h"

#include <algorithm>
#include <cstring>

#include "device/device_records.h"
#include "sim/audit.h"
#include "sim/builders.h"
#include "sim/command_table.h"
#include "sim/text.h"
#include "sim/tk_sequence.h"
#include "tools/bdaext-host/host/card_events.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/interrupt_watch.h"
#include "tools/bdaext-host/output/listing.h"
#include "tools/bdaext-host/output/number_format.h"
#include "tools/bdaext-host/cli/option_values.h"
#include "tools/bdaext-host/output/pid_map_event.h"
#include "tools/bdaext-host/host/run_events.h"
#include "tools/bdaext-host/host/service_builder.h"
#include "tools/ts/tables.h"

namespace zuvi::host {

int Simulation::Fail(int code, const std::string& message) {
    ShowError(timeline_, err_, code, message);
    if (result_ == kExitOk) result_ = code;
    return code;
}

void Simulation::Note(const std::string& message) {
    Event e = MakeEvent("warning", "host", message);
    e.fields.Str("message", message);
    Emit(e);
}

void Simulation::Refused(const std::string& call) {
    Fail(kExitPluginFailed, call + " returned false");
}

void Simulation::CallEvent(const std::string& call, const std::string& shown, JsonObject args,
                           std::vector<std::string> details) {
    Event e = MakeEvent("call", "host", shown);
    e.details = std::move(details);
    e.fields.Str("call", call);
    e.fields.Raw("args", args.Text());
    Emit(e);
}

bool Simulation::Result(const std::string& call, uint8_t ok, bool refusal_fails,
                        const std::string& label) {
    const std::string key = label.empty() ? call : label;
    Event e = MakeEvent("return", "host", key + " -> " + (ok != 0 ? "true" : "false"));
    e.fields.Str("call", call).Bool("result", ok != 0);
    Emit(e);
    if (call_results_.count(key) == 0) call_order_.push_back(key);
    auto& counts = call_results_[key];
    (ok != 0 ? counts.first : counts.second) += 1;
    if (ok == 0 && refusal_fails) Refused(call);
    return ok != 0;
}

void Simulation::Warn(const ts::Event& w) {
    if (!warnings_.Admit(w)) return;
    if (scanning_) {
        scan_warnings_.push_back(w);
    } else {
        EmitWarning(w);
    }
}

void Simulation::EmitWarning(const ts::Event& w) {
    Event e =
        MakeEvent("ts_warning", "ts",
                  std::string(ts::EventKindName(w.kind)) + " at " + std::to_string(w.offset) +
                      (w.pid >= 0 ? " (PID " + Hex16(static_cast<uint32_t>(w.pid)) + ")" : "") +
                      ": " + w.message);
    e.fields.Str("kind", ts::EventKindName(w.kind))
        .Int("offset", static_cast<int64_t>(w.offset))
        .Int("pid", w.pid)
        .Str("message", w.message);
    Emit(e);
}

int Simulation::ScanStream() {
    const std::string name = o_.udp          ? "udp://" + *o_.udp
                             : *o_.ts == "-" ? "standard input"
                                             : *o_.ts;
    std::string error;
    source_ = o_.udp ? OpenUdp(*o_.udp, o_.timeout_ms, error)
                     : OpenStreamFile(*o_.ts, o_.timeout_ms, error);
    if (!source_) return Fail(kExitFile, error);
    intake_ = std::make_unique<ts::StreamIntake>(*source_);
    intake_->SetGiveUp([this] { return Interrupted() || OutOfTime(); });
    intake_->SetEventSink([this](const ts::Event& w) { Warn(w); });
    ReadWithin(true);
    scanning_ = true;
    const ts::ProgramScan& scan = intake_->Scan();
    scanning_ = false;
    const bool out_of_time = OutOfTime();
    ReadWithin(false);
    if (Interrupted()) return kExitInterrupted;
    const ts::ScanOutcome outcome = ts::OutcomeOf(*intake_);
    if (const int code = CheckIntake(outcome, name); code != kExitOk) return code;

    const size_t size = intake_->reader().packet_size();
    const std::string tables = scan.sdt && scan.cat ? ", the PMTs, the SDT and the CAT"
                               : scan.sdt           ? ", the PMTs and the SDT"
                               : scan.cat           ? ", the PMTs and the CAT"
                                                    : " and the PMTs";
    Event opened = MakeEvent("stream", "ts",
                             name + ": " + Plural(scan.packets, "packet", "packets") + " of " +
                                 std::to_string(size) + " bytes read for the PAT" + tables +
                                 (scan.sdt || scan.pat == std::nullopt ? "" : "; no SDT in them"));
    opened.fields.Str("file", name)
        .Int("packets", static_cast<int64_t>(scan.packets))
        .Int("packet_size", static_cast<int64_t>(size));
    Emit(opened);
    for (const ts::Event& warning : scan_warnings_) EmitWarning(warning);
    scan_warnings_.clear();
    const std::string waited =
        source_->TimedOut() ? ", then no data for " + std::to_string(o_.timeout_ms) + " ms"
        : out_of_time       ? " in --timeout " + std::to_string(o_.timeout_ms) + " ms"
                            : "";
    if (outcome == ts::ScanOutcome::NoPat) {
        // What the scan found is shown all the same: a cut capture may lack
        // only its PAT.
        ShowTables();
        return Fail(kExitNoPsi, "no PAT within " + name + " (" +
                                    Plural(scan.packets, "packet", "packets") + waited + ")");
    }
    if (outcome == ts::ScanOutcome::NoProgram) {
        ShowTables();
        return Fail(kExitNoPsi, "the PAT of " + name + " lists no program");
    }
    return ChoosePrograms(name);
}

void Simulation::ShowTables() {
    const ts::ProgramScan& scan = intake_->scan();
    if (scan.cat) Emit(CatEvent(*scan.cat));
    if (scan.nit) Emit(NetworkEvent(*scan.nit, scan.NitPid()));
    Emit(PidMapEvent(scan));
}

void Simulation::ReadWithin(bool on) {
    read_deadline_on_ = on && !source_->Regular();
    read_deadline_ = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
}

int Simulation::CheckIntake(ts::ScanOutcome outcome, const std::string& name) {
    if (outcome == ts::ScanOutcome::NoData) {
        if (source_->TimedOut()) {
            return Fail(kExitFile, "no data from " + name + " within " +
                                       std::to_string(o_.timeout_ms) + " ms");
        }
        if (source_->Failed()) return Fail(kExitFile, "cannot read " + name);
        if (!source_->Regular()) return Fail(kExitFile, name + " gave no data");
        return Fail(kExitNotTs, name + " is empty");
    }
    if (outcome == ts::ScanOutcome::NotTransportStream) {
        if (source_->Failed()) return Fail(kExitFile, "cannot read " + name);
        return Fail(kExitNotTs,
                    name +
                        " is not an MPEG transport stream (no sync byte 0x47 repeating at "
                        "188, 192 or 204 bytes over " +
                        std::to_string(ts::PacketReader::kLockPackets) + " packets)");
    }
    return kExitOk;
}

int Simulation::Resolve(const std::string& wanted, bool by_name, const std::string& name,
                        const ts::ProgramInfo*& out) {
    const ts::ProgramScan& scan = intake_->scan();
    uint64_t number = 0;
    if (!by_name && ParseUnsigned(wanted, 0xFFFF, number)) {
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
                    (names.empty() ? " (it has no SDT names)" : " (the SDT names " + names + ")") +
                    (LooksNumeric(wanted) ? "; --program " + wanted + " tunes by number" : ""));
}

int Simulation::ChoosePrograms(const std::string& name) {
    const ts::ProgramScan& scan = intake_->scan();
    std::vector<std::string> wanted = o_.zap;
    if (o_.program) wanted = {std::to_string(*o_.program)};
    if (o_.service) wanted = {*o_.service};
    int code = kExitOk;
    if (wanted.size() == 1 && wanted[0] == "all") {
        for (const ts::ProgramInfo& p : scan.programs) {
            if (p.pmt) tune_list_.push_back(&p);
        }
    } else if (wanted.empty()) {
        if (const ts::ProgramInfo* first = scan.FirstWithPmt()) tune_list_.push_back(first);
    } else {
        for (const std::string& w : wanted) {
            const ts::ProgramInfo* p = nullptr;
            if (code == kExitOk) code = Resolve(w, o_.service.has_value(), name, p);
            if (p != nullptr) tune_list_.push_back(p);
        }
    }
    for (const ts::ProgramInfo& p : scan.programs) {
        // The program a run tunes first (under --list, would tune).
        const bool selected = !tune_list_.empty() && tune_list_.front() == &p;
        Emit(ProgramEvent(p, scan.pat->transport_stream_id, selected, scan.scrambling));
    }
    ShowTables();
    if (code != kExitOk || o_.list) return code;
    if (tune_list_.empty()) {
        return Fail(kExitNoPsi, "no program of the PAT has a PMT within " + name);
    }
    for (const ts::ProgramInfo* p : tune_list_) {
        if (!p->pmt) {
            return Fail(kExitNoPsi, "no PMT for program " + std::to_string(p->program_number) +
                                        " on PID " + Hex16(p->pmt_pid) + " within " + name);
        }
        HostService service;
        std::string error;
        if (!BuildService(*p->pmt, p->pmt_pid, o_.track, service, error)) {
            return Fail(kExitNoProgram, error);
        }
    }
    tune_ = true;
    return kExitOk;
}

void Simulation::OnCommand(const testkit::RecordedCommand& command) {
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
            if (command.input.size() >= 3) {
                const auto program =
                    static_cast<uint16_t>(command.input[1] << 8 | command.input[2]);
                ca_pmt_by_program_[program] = command.input;
                ca_pmt_sequence_.push_back(ProgramCaPmt{program, command.input});
            }
        }
    }
    if (poll && !o_.verbose) return;
    Emit(CardEvent(command, host_.ThreadName(), fails));
}

int Simulation::LoadAndCreate() {
    const std::string path = !o_.plugin.empty() ? o_.plugin
                             : o_.record        ? testkit::defaultRecordingPluginPath()
                                                : testkit::defaultPluginPath();
    if (o_.record) {
        std::string error;
        record_ = RecordSink::Open(*o_.record, error);
        if (!record_) return Fail(kExitFile, error);
    }
    debug_ = std::make_unique<DebugCapture>([this](const std::string& line) {
        if (record_ && record_->Take(line)) return;
        Emit(DebugEvent(line));
    });
    if (record_ && !debug_->active()) {
        return Fail(kExitFile,
                    "--record: the debug output cannot be captured (another program "
                    "holds the system's debug-output buffer)");
    }
    DebugCapture* capture = debug_.get();
    timeline_.SetBeforeEmit([capture] { capture->Drain(); });
    library_ = std::make_unique<testkit::PluginLibrary>(path);
    if (!library_->loaded()) {
        return Fail(kExitPluginLoad, "cannot use the plug-in " + path + ": " + library_->error());
    }
    Emit(LoadEvent(path));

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
    if (o_.lnb_power) {
        JsonObject args;
        args.Bool("on", *o_.lnb_power);
        CallEvent("SetLnbPower", std::string("SetLnbPower(") + (*o_.lnb_power ? "1" : "0") + ")",
                  args);
        Result("SetLnbPower", instance_->SetLnbPower(*o_.lnb_power ? 1 : 0));
    }
    if (o_.lnb && !Interrupted()) {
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
            .Bool("single_frequency", l.single_frequency)
            .Int("option2", l.option2);
        CallEvent("SendSatCommand", "SendSatCommand(LNB parameters)", args,
                  {"power " + std::to_string(l.power) + ", option1 " + std::to_string(l.option1) +
                   ", option2 " + std::to_string(l.option2) + ", frequencies " +
                   std::to_string(l.frequency1) + "/" + std::to_string(l.frequency2) + "/" +
                   std::to_string(l.frequency3) + (l.single_frequency ? " (one frequency)" : "")});
        Result("SendSatCommand", instance_->SendSatCommand(&command));
    }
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
        const uint64_t pauses =
            o_.repeat > 1 ? static_cast<uint64_t>(o_.repeat - 1) * o_.delay_ms : 0;
        if (pauses == 0) {
            Result("SendSatCommand", instance_->SendSatCommand(&command));
            continue;
        }
        uint8_t ok = 0;
        {
            const InterruptWatch watch([this, pauses] {
                Note("interrupted: SendSatCommand cannot be cut short; the run ends when its " +
                     std::to_string(o_.repeat) + " transmissions are done (" +
                     std::to_string(pauses) + " ms of pauses from its start)");
            });
            ok = instance_->SendSatCommand(&command);
        }
        Result("SendSatCommand", ok);
    }
}

void Simulation::Teardown() {
    if (instance_ != nullptr) {
        CallEvent("EnableCi", "EnableCi(0)", JsonObject().Bool("on", false));
        Result("EnableCi", instance_->EnableCi(0), false, "EnableCi(0)");
        CallEvent("BdaExt_DestroyInstance", "BdaExt_DestroyInstance");
        library_->destroy(instance_);
        instance_ = nullptr;
        std::vector<std::string> host_problems;
        if (host_.violations() != 0) {
            host_problems.push_back(std::to_string(host_.violations()) + " wrong host calls");
        }
        const std::vector<std::string> problems =
            testkit::auditPartners(*card_, *filter_, host_problems);
        Emit(CheckEvent(problems));
        if (!problems.empty()) Fail(kExitPluginFailed, "the plug-in left problems behind");
    }
    if (library_ && library_->loaded()) {
        library_.reset();
        Emit(MakeEvent("unload", "host", "plug-in unloaded"));
    }
    if (debug_) debug_->Drain();
    timeline_.SetBeforeEmit(nullptr);
    debug_.reset();
    if (record_ && record_->Records() == 0) {
        Fail(kExitPluginLoad, "--record: the plug-in wrote no recording (" + record_->path() +
                                  "): is it the recording build, Corvanta-record.zUVI?");
    }
}

int Simulation::CheckFiles() {
    std::string error;
    if (o_.expect && !ReadExpectations(*o_.expect, expected_, error)) {
        return Fail(kExitFile, error);
    }
    if (o_.save && !CheckWritable(*o_.save, error)) return Fail(kExitFile, error);
    return kExitOk;
}

void Simulation::CheckExpectations() {
    CaPmtList got;
    {
        testkit::TkLockGuard held(count_mutex_);
        got = ca_pmt_sequence_;
    }
    std::string error;
    if (o_.save && !WriteExpectations(*o_.save, got, error)) Fail(kExitFile, error);
    if (!o_.expect) return;
    int failed = 0;
    for (const CaPmtCheck& c : CompareCaPmts(expected_, got)) {
        if (c.result != CaPmtCheck::Result::Same) ++failed;
        EmitCheck(c);
    }
    if (failed > 0) {
        Fail(kExitExpectDiffers,
             Plural(failed, "CA PMT does not match ", "CA PMTs do not match ") + *o_.expect);
    }
}

void Simulation::EmitCheck(const CaPmtCheck& c) {
    using Result = CaPmtCheck::Result;
    std::string what =
        "program " + std::to_string(c.program) + " CA PMT " + std::to_string(c.index);
    switch (c.result) {
        case Result::Same:
            what += ": the one expected";
            break;
        case Result::Differs:
            what += ": differs from " + *o_.expect;
            break;
        case Result::NotExpected:
            what += ": sent, but " + *o_.expect + " expects no such CA PMT";
            break;
        case Result::NotSent:
            what += ": expected, not sent in this run";
            break;
        case Result::NotTuned:
            what += ": expected, the program not tuned in this run";
            break;
    }
    Event e = MakeEvent("expect", "host", what);
    e.fields.Int("program", c.program)
        .Int("index", static_cast<int64_t>(c.index))
        .Str("result", CheckResultName(c.result));
    if (c.result == Result::Differs) {
        e.details = ByteDifferences(c.expected, c.got);
        JsonArray lines;
        for (const std::string& line : e.details) lines.Str(line);
        e.fields.Str("expected", testkit::hexDump(c.expected))
            .Str("bytes", testkit::hexDump(c.got))
            .Raw("differences", lines.Text());
    }
    Emit(e);
}

void Simulation::Summary() {
    for (const WarningGate::Held& h : warnings_.HeldBack()) {
        // "more" only beside some that were shown.
        const std::string kind =
            std::string(o_.max_warnings > 0 ? "more " : "") + ts::EventKindName(h.kind);
        Event e =
            MakeEvent("ts_warning_summary", "ts",
                      Plural(h.count, kind + " warning", kind + " warnings") +
                          (h.pid >= 0 ? " on PID " + Hex16(static_cast<uint32_t>(h.pid)) : "") +
                          " not shown (--max-warnings " + std::to_string(o_.max_warnings) + ")");
        e.fields.Str("kind", ts::EventKindName(h.kind))
            .Int("pid", h.pid)
            .Int("not_shown", static_cast<int64_t>(h.count));
        Emit(e);
    }
    if (call_order_.empty() && failed_commands_.empty()) return;
    Event e = MakeEvent("summary", "host", "summary");
    JsonArray failed;
    {
        testkit::TkLockGuard held(count_mutex_);
        for (const auto& [code, n] : failed_commands_) {
            e.details.push_back("the card failed " + ShortCommandName(testkit::commandName(code)) +
                                " " + Plural(n, "time", "times") + " (--fail)");
            failed.Raw(
                JsonObject().Str("command", testkit::commandName(code)).Int("count", n).Text());
        }
    }
    JsonArray calls;
    for (const std::string& call : call_order_) {
        const auto [yes, no] = call_results_[call];
        e.details.push_back(call + ": " + (yes > 0 ? std::to_string(yes) + " x true" : "") +
                            (yes > 0 && no > 0 ? ", " : "") +
                            (no > 0 ? std::to_string(no) + " x false" : ""));
        calls.Raw(JsonObject().Str("call", call).Int("true", yes).Int("false", no).Text());
    }
    e.fields.Raw("failed_commands", failed.Text()).Raw("calls", calls.Text());
    Emit(e);
}

int Simulation::Finish() {
    Teardown();
    if (tune_ && (o_.expect || o_.save)) CheckExpectations();
    Summary();
    if (Interrupted()) {
        result_ = kExitInterrupted;
        err_ << "bdaext-host: interrupted\n";
        err_.flush();
        Emit(MakeEvent("interrupted", "host", "interrupted: the run was torn down early"));
    }
    Event done = MakeEvent("exit", "host", "exit code " + std::to_string(result_));
    done.fields.Int("exit_code", result_);
    Emit(done);
    return result_;
}

int Simulation::Run() {
    for (const std::string& note : o_.notes) Note(note);
    if (CheckFiles() != kExitOk) return Finish();
    if (o_.HasStream() && ScanStream() != kExitOk) return Finish();
    if (o_.list) return Finish();
    if (!Interrupted() && LoadAndCreate() == kExitOk && !Interrupted()) {
        SatCommands();
        if (!Interrupted()) {
            CallEvent("EnableCi", "EnableCi(1)", JsonObject().Bool("on", true));
            if (Result("EnableCi", instance_->EnableCi(1), true, "EnableCi(1)") && !Interrupted() &&
                (!tune_ || Services() == kExitOk) && !Interrupted()) {
                WalkMmi();
            }
        }
    }
    return Finish();
}

}  // namespace zuvi::host
