// bdaext-host --replay: a recording (record/FORMAT.md) replayed against the
// plug-in. The plug-in is loaded as in any run, on a card that answers each
// device command from the recording, a filter and a host object that
// answer as recorded, and a host that gives the recorded results; the
// host's calls are made in order, at their recorded times but never after
// a wait longer than --timeout (or, --replay-fast, as soon as the plug-in
// has done what came before each), and what the plug-in does is compared
// with the recording. The first difference ends the replay with exit
// code 11.
#pragma once

#include <ostream>

#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

int RunReplay(const Options& options, Timeline& timeline, std::ostream& err);

}  // namespace zuvi::host
