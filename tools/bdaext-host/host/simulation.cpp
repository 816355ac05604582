#include "tools/bdaext-host/host/simulation.h"

#include <map>

#include "sim/command_table.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/host/card_events.h"
#include "tools/bdaext-host/host/mmi_walk.h"
#include "tools/bdaext-host/host/sat_commands.h"
#include "tools/bdaext-host/host/tuning.h"
#include "tools/bdaext-host/output/number_format.h"

namespace zuvi::host {

void Simulation::Summary() {
    stream_.WarningSummary();
    const std::map<uint32_t, int> failed_commands = session_.tally().FailedCommands();
    if (log_.call_order().empty() && failed_commands.empty()) return;
    Event e = MakeEvent("summary", "host", "summary");
    JsonArray failed;
    for (const auto& [code, n] : failed_commands) {
        e.details.push_back("the card failed " + ShortCommandName(testkit::commandName(code)) +
                            " " + Plural(n, "time", "times") + " (--fail)");
        failed.Raw(JsonObject().Str("command", testkit::commandName(code)).Int("count", n).Text());
    }
    JsonArray calls;
    for (const std::string& call : log_.call_order()) {
        const auto [yes, no] = log_.Counts(call);
        e.details.push_back(call + ": " + (yes > 0 ? std::to_string(yes) + " x true" : "") +
                            (yes > 0 && no > 0 ? ", " : "") +
                            (no > 0 ? std::to_string(no) + " x false" : ""));
        calls.Raw(JsonObject().Str("call", call).Int("true", yes).Int("false", no).Text());
    }
    e.fields.Raw("failed_commands", failed.Text()).Raw("calls", calls.Text());
    log_.Emit(e);
}

int Simulation::Finish() {
    session_.Teardown();
    if (stream_.tune() && (o_.expect || o_.save)) {
        expectations_.CheckExpectations(session_.tally().Sequence());
    }
    Summary();
    if (Interrupted()) {
        log_.SetResult(kExitInterrupted);
        log_.err() << "bdaext-host: interrupted\n";
        log_.err().flush();
        log_.Emit(MakeEvent("interrupted", "host", "interrupted: the run was torn down early"));
    }
    Event done = MakeEvent("exit", "host", "exit code " + std::to_string(log_.result()));
    done.fields.Int("exit_code", log_.result());
    log_.Emit(done);
    return log_.result();
}

int Simulation::Run() {
    for (const std::string& note : o_.notes) log_.Note(note);
    if (expectations_.CheckFiles() != kExitOk) return Finish();
    if (o_.HasStream() && stream_.ScanStream() != kExitOk) return Finish();
    if (o_.list) return Finish();
    if (Interrupted() || session_.LoadAndCreate() != kExitOk || Interrupted()) return Finish();
    IBdaExtInterface& instance = *session_.instance();
    SendSatCommands(o_, instance, log_);
    if (Interrupted()) return Finish();
    log_.CallEvent("EnableCi", "EnableCi(1)", JsonObject().Bool("on", true));
    if (!log_.Result("EnableCi", instance.EnableCi(1), true, "EnableCi(1)") || Interrupted()) {
        return Finish();
    }
    if (stream_.tune() &&
        Tuning(o_, log_, stream_, session_).Services(stream_.tune_list()) != kExitOk) {
        return Finish();
    }
    if (!Interrupted()) MmiWalk(o_, io_, log_, session_.host(), instance).Walk();
    return Finish();
}

}  // namespace zuvi::host
