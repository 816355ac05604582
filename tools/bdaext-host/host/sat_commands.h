// The satellite commands of the command line, sent once the instance
// exists: LNB power, the LNB parameters, then each DiSEqC message with its
// repeats.
#pragma once

#include "include/bda_ext_interface.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/host/run_log.h"

namespace zuvi::host {

void SendSatCommands(const Options& o, IBdaExtInterface& instance, RunLog& log);

}  // namespace zuvi::host
