// One run of the host simulator: the stream read once, the plug-in loaded
// and driven as a host does, the module's menus walked, and the teardown
// and summary every run ends with, however it ends.
#pragma once

#include <ostream>

#include "tools/bdaext-host/checks/ca_pmt_expectations.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/host/plugin_session.h"
#include "tools/bdaext-host/host/run_log.h"
#include "tools/bdaext-host/input/stream_input.h"
#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

class Simulation {
public:
    Simulation(const Options& options, Timeline& timeline, std::ostream& err, const HostIo& io)
        : o_(options),
          io_(io),
          log_(timeline, err),
          stream_(options, log_),
          session_(options, log_),
          expectations_(options, log_) {}

    int Run();

private:
    int Finish();
    void Summary();

    const Options& o_;
    const HostIo& io_;
    RunLog log_;
    StreamInput stream_;
    PluginSession session_;
    CaPmtExpectations expectations_;
};

}  // namespace zuvi::host
