#include "tools/bdaext-host/host/run_log.h"

#include "tools/bdaext-host/host/run_events.h"

namespace zuvi::host {

int RunLog::Fail(int code, const std::string& message) {
    ShowError(timeline_, err_, code, message);
    if (result_ == kExitOk) result_ = code;
    return code;
}

void RunLog::Note(const std::string& message) {
    Event e = MakeEvent("warning", "host", message);
    e.fields.Str("message", message);
    Emit(e);
}

void RunLog::Refused(const std::string& call) { Fail(kExitPluginFailed, call + " returned false"); }

void RunLog::CallEvent(const std::string& call, const std::string& shown, JsonObject args,
                       std::vector<std::string> details) {
    Event e = MakeEvent("call", "host", shown);
    e.details = std::move(details);
    e.fields.Str("call", call);
    e.fields.Raw("args", args.Text());
    Emit(e);
}

bool RunLog::Result(const std::string& call, uint8_t ok, bool refusal_fails,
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

}  // namespace zuvi::host
