// The walk through the module's menus: answers from the command line,
// standard input or the keyboard, one per new screen, each checked against
// the screen it is given to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "include/bda_ext_interface.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/host/mmi_screen.h"
#include "tools/bdaext-host/host/run_log.h"
#include "tools/bdaext-host/host/sim_host.h"

namespace zuvi::host {

class MmiWalk {
public:
    MmiWalk(const Options& options, const HostIo& io, RunLog& log, SimHost& host,
            IBdaExtInterface& instance)
        : o_(options), io_(io), log_(log), host_(host), instance_(instance) {}

    int Walk();

private:
    // The user answers from the keyboard (which then cannot carry the stream).
    bool Keyboard() const {
        return o_.mmi == MmiMode::Default && io_.interactive && !(o_.ts && *o_.ts == "-");
    }
    // `step`: the answers used, the walk's end said with those left over.
    int WalkScreens(size_t& step);
    // `first_read_tells`: the first screen read after `after` is the
    // module's response, however it looks.
    bool WaitForScreen(uint64_t after, const std::optional<MmiScreen>& answered,
                       bool first_read_tells, MmiSighting& seen, bool& stayed);
    bool NextAnswer(const MmiScreen& screen, size_t& step, std::string& answer);
    int CloseMmi(const std::string& reason);
    int Answer(const MmiSighting& seen, const std::string& answer, bool& sent);

    const Options& o_;
    const HostIo& io_;
    RunLog& log_;
    SimHost& host_;
    IBdaExtInterface& instance_;
};

}  // namespace zuvi::host
