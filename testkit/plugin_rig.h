// One plug-in on one card, as a host meets it: the library loaded by file
// and its three exports, the card behind the filter's one input pin, and a
// recording host. audit() is what every case owes at its end.
#pragma once

#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "sim/plugin_loader.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "sim/tk_lock.h"

namespace testkit {

class PluginRig {
public:
    explicit PluginRig(bool create = true);
    // The plug-in at `path` (the recording build, say) in place of the one
    // beside the program.
    PluginRig(bool create, const std::string& path);
    // Destroys a live instance.
    ~PluginRig();
    PluginRig(const PluginRig&) = delete;
    PluginRig& operator=(const PluginRig&) = delete;

    // Declared first, so that it goes last: a late worker still runs its code.
    PluginLibrary library;
    SimCard card;
    SimFilter filter;
    RecordingHost host;
    IBdaExtInterface* instance = nullptr;

    // An instance on the given host (null: none); null when the library did
    // not load or creation gave none.
    IBdaExtInterface* create(IBdaExtHost* withHost);
    IBdaExtInterface* create() { return create(&host); }
    void destroy();

    // With the instance destroyed: the partners' audit once late workers
    // have let go (waited for, boundedly), and natively, from the last of
    // the rigs alive together, every kernel event and thread back to the
    // count the first of them began with.
    std::vector<std::string> audit(DWORD settleMs = kDefaultWaitMs);
};

#ifndef _WIN32
// Waits, boundedly, until the platform's live kernel events and threads
// number `expected`: late workers end on their own.
bool kernelObjectsBackTo(long expected, DWORD timeoutMs = kDefaultWaitMs);
#endif

}  // namespace testkit
