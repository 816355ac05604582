// The host simulator's command line: what to load, which stream and program
// to tune, how to walk the module's menus and what to send to the dish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvi::host {

// Exit codes, as --help and the documentation list them.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,           // unknown option, missing or malformed value
    kExitFile = 3,            // the stream file cannot be opened or read
    kExitNotTs = 4,           // the file holds no MPEG transport stream
    kExitNoPsi = 5,           // no PAT, or no PMT for the program, within the file
    kExitNoProgram = 6,       // no such program, or no such track in it
    kExitPluginLoad = 7,      // the plug-in does not load, lacks an export, gives no instance
    kExitPluginFailed = 8,    // a call the plug-in refused, or a wait for it that timed out
    kExitMmiMismatch = 9,     // --strict: an MMI answer that is not on the screen or not its length
    kExitExpectDiffers = 10,  // a CA PMT that differs from --expect
    kExitInterrupted = 130,   // Ctrl-C: the run was torn down early
};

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

    bool HasStream() const { return ts.has_value() || udp.has_value(); }
};

// args without the program name. False with a message on anything malformed.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

std::string UsageText();
// "bdaext-host VERSION".
std::string VersionText();
// Whether --json is among the arguments, however malformed the rest.
bool WantsJson(const std::vector<std::string>& args);

// "E0 10 38 F0", "E01038F0", "0xE0,0x10": pairs of hex digits, separated by
// blanks or commas or not at all.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// Decimal, or hexadecimal with 0x; no sign, nothing after the digits.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out);

}  // namespace zuvi::host
