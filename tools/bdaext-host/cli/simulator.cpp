#include "tools/bdaext-host/cli/simulator.h"

#include "tools/bdaext-host/cli/option_table.h"
#include "tools/bdaext-host/host/simulation.h"
#include "tools/bdaext-host/replay/replay.h"

namespace zuvi::host {

int RunHostSimulator(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const HostIo& io) {
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        err << "bdaext-host: error: " << error << '\n';
        if (WantsJson(args)) {
            Timeline timeline(out, true);
            Event e = MakeEvent("error", "error", error);
            e.fields.Int("exit_code", kExitUsage).Str("message", error);
            timeline.Emit(e);
            Event done = MakeEvent("exit", "host", "");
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
    if (options.replay) return RunReplay(options, timeline, err);
    Simulation simulation(options, timeline, err, io);
    return simulation.Run();
}

}  // namespace zuvi::host