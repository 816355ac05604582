// Every option of the simulator in one table: its name, the value it takes,
// its --help text and how its value goes into the options.
#pragma once

#include <string>

#include "tools/bdaext-host/cli/options.h"

namespace zuvi::host {

// How an option's value is taken into the options: false with a message.
using Apply = bool (*)(Options& o, const std::string& value, std::string& error);

// One row per option, in the order --help shows them; a row without a name
// starts a group of --help. `value` names the value an option takes (none
// for a flag); `help` is its --help text, one line per '\n'.
struct OptionRow {
    const char* name;
    const char* alias;
    const char* value;
    const char* help;
    Apply apply;
    // Given more than once, each value counts; any other option takes one.
    bool repeatable = false;
};

// The row of an option by its name or alias; null when there is none.
const OptionRow* FindOption(const std::string& name);

// --help: the rows, then the exit codes.
std::string UsageText();

}  // namespace zuvi::host
