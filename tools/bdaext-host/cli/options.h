// The host simulator's command line: what to load, which stream and program
// to tune, how to walk the module's menus and what to send to the dish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bdaext-host/cli/exit_code.h"

namespace zuvi::host {

enum class MmiMode {
    Default,  // walk from the keyboard on a terminal, else show the first screen and close
    None,     // never open the MMI
    Script,   // the --mmi answers
    Stdin,    // answers read from standard input, one per line
};

struct LnbOption {
    uint8_t power = 1;
    uint8_t option1 = 0;
    uint8_t option2 = 0;
    uint32_t frequency1 = 0;
    uint32_t frequency2 = 0;
    uint32_t frequency3 = 0;
    bool single_frequency = true;
};

struct Options {
    bool help = false;
    bool version = false;
    std::string plugin;              // empty: the plug-in beside the executable
    std::optional<std::string> ts;   // "-": standard input
    std::optional<std::string> udp;  // ADDRESS:PORT
    std::optional<uint16_t> program;
    std::optional<std::string> service;  // a service name from the SDT
    bool list = false;
    std::vector<std::string> zap;  // programs or service names; "all"
    bool follow = false;
    std::optional<std::string> expect;
    std::optional<std::string> save;
    bool strict = false;
    uint32_t max_warnings = 5;
    std::optional<int> track;  // no value: the first audio track; -1: none
    MmiMode mmi = MmiMode::Default;
    std::vector<std::string> mmi_steps;
    std::optional<bool> lnb_power;
    std::optional<LnbOption> lnb;
    std::vector<std::vector<uint8_t>> diseqc;
    int32_t repeat = 1;
    uint32_t delay_ms = 0;
    bool json = false;
    bool verbose = false;
    bool no_cam = false;
    uint32_t timeout_ms = 10000;
    std::vector<uint32_t> fail_commands;
    std::vector<std::string> notes;  // options that do nothing as given, said once

    std::optional<std::string> record;        // the recording build's lines go to this file
    std::optional<std::string> replay;        // a recording to replay instead of a run
    bool replay_fast = false;                 // the host's calls at once, not at their times
    std::optional<uint32_t> replay_instance;  // the recording of this instance, of several

    bool HasStream() const { return ts.has_value() || udp.has_value(); }
};

// args without the program name. False with a message on anything malformed.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// "bdaext-host VERSION".
std::string VersionText();
// Whether --json is among the arguments, however malformed the rest.
bool WantsJson(const std::vector<std::string>& args);

}  // namespace zuvi::host
