// The plug-in as a host holds it for one run: the library loaded, the
// simulated filter and card it is created on, the debugger lines captured
// (and, with --record, the recording), and the teardown that checks what it
// left behind.
#pragma once

#include <memory>
#include <set>

#include "include/bda_ext_interface.h"
#include "sim/plugin_loader.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/host/card_tally.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/host/run_log.h"
#include "tools/bdaext-host/host/sim_host.h"
#include "tools/bdaext-host/replay/record_sink.h"

namespace zuvi::host {

class PluginSession {
public:
    PluginSession(const Options& options, RunLog& log)
        : o_(options),
          log_(log),
          host_thread_(GetCurrentThreadId()),
          host_(log.timeline(), host_thread_) {}

    int LoadAndCreate();
    // Disables CI, destroys the instance and unloads the library, whatever
    // of it was made.
    void Teardown();

    // Null until LoadAndCreate has created it.
    IBdaExtInterface* instance() { return instance_; }
    SimHost& host() { return host_; }
    const CardTally& tally() const { return tally_; }

private:
    void OnCommand(const testkit::RecordedCommand& command);

    const Options& o_;
    RunLog& log_;
    const DWORD host_thread_;
    SimHost host_;
    std::unique_ptr<DebugCapture> debug_;
    std::unique_ptr<RecordSink> record_;  // --record
    std::unique_ptr<testkit::PluginLibrary> library_;
    std::unique_ptr<testkit::SimCard> card_;
    std::unique_ptr<testkit::SimFilter> filter_;
    IBdaExtInterface* instance_ = nullptr;
    std::set<uint32_t> failing_;
    CardTally tally_;
};

}  // namespace zuvi::host
