// Events every run that loads the plug-in shows, a simulation or a replay:
// the library loaded, its debugger lines, the checks after destruction,
// and an error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/bdaext-host/output/timeline.h"

namespace zuvi::host {

Event LoadEvent(const std::string& path);
Event DebugEvent(const std::string& line);
// The partners' audit after destruction: clean, or its problems.
Event CheckEvent(const std::vector<std::string>& problems);
// "bdaext-host: error: ..." on err, and an error event with --json.
void ShowError(Timeline& timeline, std::ostream& err, int code, const std::string& message);

}  // namespace zuvi::host
