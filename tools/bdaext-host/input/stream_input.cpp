#include "tools/bdaext-host/input/stream_input.h"

#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/option_values.h"
#include "tools/bdaext-host/host/service_builder.h"
#include "tools/bdaext-host/output/listing.h"
#include "tools/bdaext-host/output/number_format.h"
#include "tools/bdaext-host/output/pid_map_event.h"

namespace zuvi::host {

void StreamInput::Warn(const ts::Event& w) {
    if (!warnings_.Admit(w)) return;
    if (scanning_) {
        scan_warnings_.push_back(w);
    } else {
        EmitWarning(w);
    }
}

void StreamInput::EmitWarning(const ts::Event& w) {
    Event e =
        MakeEvent("ts_warning", "ts",
                  std::string(ts::EventKindName(w.kind)) + " at " + std::to_string(w.offset) +
                      (w.pid >= 0 ? " (PID " + Hex16(static_cast<uint32_t>(w.pid)) + ")" : "") +
                      ": " + w.message);
    e.fields.Str("kind", ts::EventKindName(w.kind))
        .Int("offset", static_cast<int64_t>(w.offset))
        .Int("pid", w.pid)
        .Str("message", w.message);
    log_.Emit(e);
}

int StreamInput::ScanStream() {
    const std::string name = o_.udp          ? "udp://" + *o_.udp
                             : *o_.ts == "-" ? "standard input"
                                             : *o_.ts;
    std::string error;
    source_ = o_.udp ? OpenUdp(*o_.udp, o_.timeout_ms, error)
                     : OpenStreamFile(*o_.ts, o_.timeout_ms, error);
    if (!source_) return log_.Fail(kExitFile, error);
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
    log_.Emit(opened);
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
        return log_.Fail(kExitNoPsi, "no PAT within " + name + " (" +
                                         Plural(scan.packets, "packet", "packets") + waited + ")");
    }
    if (outcome == ts::ScanOutcome::NoProgram) {
        ShowTables();
        return log_.Fail(kExitNoPsi, "the PAT of " + name + " lists no program");
    }
    return ChoosePrograms(name);
}

void StreamInput::ShowTables() {
    const ts::ProgramScan& scan = intake_->scan();
    if (scan.cat) log_.Emit(CatEvent(*scan.cat));
    if (scan.nit) log_.Emit(NetworkEvent(*scan.nit, scan.NitPid()));
    log_.Emit(PidMapEvent(scan));
}

void StreamInput::ReadWithin(bool on) {
    read_deadline_on_ = on && !source_->Regular();
    read_deadline_ = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
}

int StreamInput::CheckIntake(ts::ScanOutcome outcome, const std::string& name) {
    if (outcome == ts::ScanOutcome::NoData) {
        if (source_->TimedOut()) {
            return log_.Fail(kExitFile, "no data from " + name + " within " +
                                            std::to_string(o_.timeout_ms) + " ms");
        }
        if (source_->Failed()) return log_.Fail(kExitFile, "cannot read " + name);
        if (!source_->Regular()) return log_.Fail(kExitFile, name + " gave no data");
        return log_.Fail(kExitNotTs, name + " is empty");
    }
    if (outcome == ts::ScanOutcome::NotTransportStream) {
        if (source_->Failed()) return log_.Fail(kExitFile, "cannot read " + name);
        return log_.Fail(kExitNotTs,
                         name +
                             " is not an MPEG transport stream (no sync byte 0x47 repeating at "
                             "188, 192 or 204 bytes over " +
                             std::to_string(ts::PacketReader::kLockPackets) + " packets)");
    }
    return kExitOk;
}

int StreamInput::Resolve(const std::string& wanted, bool by_name, const std::string& name,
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
        return log_.Fail(kExitNoProgram, "no program " + wanted + " in the PAT of " + name +
                                             " (it lists " + list + ")");
    }
    out = scan.FindService(wanted);
    if (out != nullptr) return kExitOk;
    std::string names;
    for (const ts::ProgramInfo& p : scan.programs) {
        if (p.service) names += (names.empty() ? "\"" : ", \"") + p.service->name + "\"";
    }
    return log_.Fail(
        kExitNoProgram,
        "no single service named \"" + wanted + "\" in " + name +
            (names.empty() ? " (it has no SDT names)" : " (the SDT names " + names + ")") +
            (LooksNumeric(wanted) ? "; --program " + wanted + " tunes by number" : ""));
}

int StreamInput::ChoosePrograms(const std::string& name) {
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
        log_.Emit(ProgramEvent(p, scan.pat->transport_stream_id, selected, scan.scrambling));
    }
    ShowTables();
    if (code != kExitOk || o_.list) return code;
    if (tune_list_.empty()) {
        return log_.Fail(kExitNoPsi, "no program of the PAT has a PMT within " + name);
    }
    for (const ts::ProgramInfo* p : tune_list_) {
        if (!p->pmt) {
            return log_.Fail(kExitNoPsi, "no PMT for program " + std::to_string(p->program_number) +
                                             " on PID " + Hex16(p->pmt_pid) + " within " + name);
        }
        HostService service;
        std::string error;
        if (!BuildService(*p->pmt, p->pmt_pid, o_.track, service, error)) {
            return log_.Fail(kExitNoProgram, error);
        }
    }
    tune_ = true;
    return kExitOk;
}

void StreamInput::WarningSummary() {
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
        log_.Emit(e);
    }
}

}  // namespace zuvi::host
