#include "tools/bdaext-host/host/run_events.h"

namespace zuvi::host {

Event LoadEvent(const std::string& path) {
    Event e = MakeEvent("load", "host", "loaded " + path + " (its three exports found)");
    e.fields.Str("plugin", path);
    return e;
}

Event DebugEvent(const std::string& line) {
    Event e = MakeEvent("debug", "plug-in", "debug output: " + line);
    e.fields.Str("text", line);
    return e;
}

Event CheckEvent(const std::vector<std::string>& problems) {
    Event e = MakeEvent("check", "host",
                        problems.empty() ? "every COM reference released, no malformed call"
                                         : "problems after destruction");
    e.details = problems;
    JsonArray list;
    for (const std::string& p : problems) list.Str(p);
    e.fields.Bool("clean", problems.empty()).Raw("problems", list.Text());
    return e;
}

void ShowError(Timeline& timeline, std::ostream& err, int code, const std::string& message) {
    err << "bdaext-host: error: " << message << '\n';
    err.flush();
    if (!timeline.json()) return;
    Event e = MakeEvent("error", "error", message);
    e.fields.Int("exit_code", code).Str("message", message);
    timeline.Emit(e);
}

}  // namespace zuvi::host
