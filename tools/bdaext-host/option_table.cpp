#include "tools/bdaext-host/options.h"

#include <algorithm>
#include <cctype>

#include "device/device_records.h"
#include "testkit/command_table.h"
#include "zuvi_version.h"

namespace zuvi::host {

namespace {

constexpr uint32_t kCommandCodes[] = {
    QORLIX_IOCTL_DISEQC_TRANSMIT,  QORLIX_IOCTL_CONFIG_WRITE, QORLIX_IOCTL_CONFIG_READ,
    QORLIX_IOCTL_DEVICE_INFO_READ, QORLIX_IOCTL_LNB_CONTROL,  QORLIX_IOCTL_CI_GET_STATE,
    QORLIX_IOCTL_CI_INIT_MMI,      QORLIX_IOCTL_CI_GET_MMI,   QORLIX_IOCTL_CI_ANSWER,
    QORLIX_IOCTL_CI_CLOSE_MMI,     QORLIX_IOCTL_CI_SEND_PMT,
};

constexpr uint32_t kMaxTimeoutMs = 600000;
constexpr uint32_t kMaxDelayMs = 10000;
constexpr int32_t kMaxRepeat = 100;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) about
// "literal" + std::string.
std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    quoted += text;
    quoted += '\'';
    return quoted;
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

bool ParseLnb(std::string_view text, LnbOption& lnb, std::string& error) {
    for (const std::string& part : Split(text, ',')) {
        const size_t eq = part.find('=');
        const std::string key = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (eq == std::string::npos || value.empty()) {
            error = "--lnb: '" + part + "' is not KEY=VALUE";
            return false;
        }
        uint64_t n = 0;
        if (key == "power" || key == "option1" || key == "option2") {
            if (!ParseUnsigned(value, 255, n)) {
                error = "--lnb: " + key + " must be 0 to 255, not '" + value + "'";
                return false;
            }
            (key == "power"     ? lnb.power
             : key == "option1" ? lnb.option1
                                : lnb.option2) = static_cast<uint8_t>(n);
        } else if (key == "freq") {
            const std::vector<std::string> values = Split(value, '/');
            if (values.size() != 1 && values.size() != 3) {
                error =
                    "--lnb: freq takes one value or three separated by '/', not '" + value + "'";
                return false;
            }
            uint32_t f[3] = {0, 0, 0};
            for (size_t i = 0; i < values.size(); ++i) {
                if (!ParseUnsigned(values[i], 0xFFFFFFFFu, n)) {
                    error = "--lnb: frequency '" + values[i] + "' is not a 32-bit number";
                    return false;
                }
                f[i] = static_cast<uint32_t>(n);
            }
            lnb.single_frequency = values.size() == 1;
            lnb.frequency1 = f[0];
            lnb.frequency2 = values.size() == 1 ? f[0] : f[1];
            lnb.frequency3 = values.size() == 1 ? f[0] : f[2];
        } else {
            error = "--lnb: unknown key '" + key + "' (power, option1, option2, freq)";
            return false;
        }
    }
    return true;
}

bool ParseCommandName(const std::string& name, uint32_t& code) {
    for (const uint32_t c : kCommandCodes) {
        const std::string full = testkit::commandName(c);
        const std::string prefix = "QORLIX_IOCTL_";
        if (name == full || prefix + name == full) {
            code = c;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        const int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return false;
        if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ',' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
        }
        const int high = i < text.size() ? HexDigit(text[i]) : -1;
        const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            error = Quoted(text) + " is not hex bytes: expected two hex digits at position " +
                    std::to_string(i + 1);
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    if (out.empty()) {
        error = Quoted(text) + " holds no hex bytes";
        return false;
    }
    return true;
}

namespace {

bool ParseUdpAddress(const std::string& text, std::string& error);

// How an option's value is taken into the options: false with a message.
using Apply = bool (*)(Options& o, const std::string& value, std::string& error);

bool Number(const std::string& name, const std::string& v, uint64_t max, uint64_t& n,
            std::string& error) {
    if (ParseUnsigned(v, max, n)) return true;
    error = name + ": '" + v + "' is not a number from 0 to " + std::to_string(max);
    return false;
}

bool Text(const char* name, const std::string& v, const char* what,
          std::optional<std::string>& into, std::string& error) {
    if (v.empty()) {
        error = std::string(name) + " needs " + what;
        return false;
    }
    into = v;
    return true;
}

// One row per option, in the order --help shows them; a row without a name
// starts a group of --help. `value` names the value an option takes (none
// for a flag); `help` is its --help text, one line per '\n'.
struct OptionRow {
    const char* name;
    const char* alias;
    const char* value;
    const char* help;
    Apply apply;
};

const OptionRow kOptions[] = {
    {nullptr, nullptr, nullptr,
     "The stream (read once, from start to end; 188-, 192- and 204-byte packets):", nullptr},
    {"--ts", nullptr, "FILE",
     "an MPEG transport stream file, a pipe or a device;\n'-' reads standard input",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--ts", v, "a path (or - for standard input)", o.ts, e);
     }},
    {"--udp", nullptr, "ADDRESS:PORT",
     "a stream sent over UDP, plain or RTP (a multicast\nADDRESS is joined)",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--udp", v, "ADDRESS:PORT", o.udp, e) && ParseUdpAddress(v, e);
     }},
    {"--program", nullptr, "N",
     "the program_number to tune (default: the first\nprogram that has a PMT)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--program", v, 0xFFFF, n, e)) return false;
         if (n == 0) {
             e = "--program: 0 is the network entry of the PAT, not a program";
             return false;
         }
         o.program = static_cast<uint16_t>(n);
         return true;
     }},
    {"--service", nullptr, "NAME", "the program the SDT gives this name (any case)",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--service", v, "a service name", o.service, e);
     }},
    {"--track", nullptr, "N|none", "the audio track selected, by index (default: the first)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (v == "none" || v == "-1") {
             o.track = -1;
         } else if (ParseUnsigned(v, 127, n)) {
             o.track = static_cast<int>(n);
         } else {
             e = "--track: '" + v + "' is not a track index (0 to 127) or 'none'";
             return false;
         }
         return true;
     }},
    {"--list", nullptr, nullptr, "list the programs and stop; the plug-in is not loaded",
     [](Options& o, const std::string&, std::string&) { return o.list = true; }},
    {"--zap", nullptr, "P1,P2,...",
     "tune these programs (numbers or service names) one\nafter another, each through "
     "SetService and its section\nrequest, and time each zap; 'all': every program with\na PMT",
     [](Options& o, const std::string& v, std::string& e) {
         o.zap = Split(v, ',');
         for (const std::string& step : o.zap) {
             if (step.empty()) {
                 e = "--zap: empty entry in '" + v + "'";
                 return false;
             }
         }
         return true;
     }},
    {"--follow", nullptr, nullptr,
     "after the CA PMT, go on reading: a new version of the\ntuned program's PMT sets the "
     "service again",
     [](Options& o, const std::string&, std::string&) { return o.follow = true; }},
    {"--save", nullptr, "FILE", "write the CA PMT of each program tuned: PROGRAM HEX",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--save", v, "a file", o.save, e);
     }},
    {"--expect", nullptr, "FILE",
     "compare each program's CA PMT with the one in FILE\n(the --save format); a difference "
     "is shown byte by\nbyte and ends the run with exit code 10",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--expect", v, "a file", o.expect, e);
     }},
    {"--max-warnings", nullptr, "N",
     "stream warnings shown of each kind on each PID\n(default 5); the rest are counted at the "
     "end",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--max-warnings", v, 1000000, n, e)) return false;
         o.max_warnings = static_cast<uint32_t>(n);
         return true;
     }},
    {nullptr, nullptr, nullptr, "The module's menus:", nullptr},
    {"--mmi", nullptr, "STEPS",
     "comma-separated answers, one per new screen: a number\nchooses an item (0 = back), on an "
     "enquiry the text is\nthe answer ('cancel' sends 0), 'close' closes the MMI;\n'-' reads "
     "them from standard input, one per line;\n'none' leaves the MMI alone\n(default: from the "
     "keyboard on a terminal, otherwise\nshow the first screen and close)",
     [](Options& o, const std::string& v, std::string& e) {
         o.mmi_steps.clear();
         if (v == "none") {
             o.mmi = MmiMode::None;
         } else if (v == "-") {
             o.mmi = MmiMode::Stdin;
         } else {
             o.mmi = MmiMode::Script;
             for (const std::string& step : Split(v, ',')) {
                 if (step.empty()) {
                     e = "--mmi: empty answer in '" + v + "'";
                     return false;
                 }
                 o.mmi_steps.push_back(step);
             }
         }
         return true;
     }},
    {"--strict", nullptr, nullptr,
     "a choice not on the menu, or an answer of another\nlength than the enquiry asks, ends the "
     "run (exit 9)\ninstead of a warning",
     [](Options& o, const std::string&, std::string&) { return o.strict = true; }},
    {nullptr, nullptr, nullptr, "Satellite commands:", nullptr},
    {"--lnb-power", nullptr, "on|off", "switch the LNB supply",
     [](Options& o, const std::string& v, std::string& e) {
         if (v != "on" && v != "off") {
             e = "--lnb-power takes on or off, not '" + v + "'";
             return false;
         }
         o.lnb_power = v == "on";
         return true;
     }},
    {"--lnb", nullptr, "KEY=VALUE,...",
     "LNB parameters: power, option1, option2 (0-255),\nfreq=F or freq=F1/F2/F3",
     [](Options& o, const std::string& v, std::string& e) {
         LnbOption lnb;
         if (!ParseLnb(v, lnb, e)) return false;
         o.lnb = lnb;
         return true;
     }},
    {"--diseqc", nullptr, "HEX", "send a DiSEqC message, e.g. \"E0 10 38 F0\" (repeatable)",
     [](Options& o, const std::string& v, std::string& e) {
         std::vector<uint8_t> bytes;
         if (!ParseHexBytes(v, bytes, e)) {
             e = "--diseqc: " + e;
             return false;
         }
         if (bytes.size() > kDiseqcMaxBytes) {
             e = "--diseqc: " + std::to_string(bytes.size()) +
                 " bytes; a DiSEqC message has at most " + std::to_string(kDiseqcMaxBytes);
             return false;
         }
         o.diseqc.push_back(bytes);
         return true;
     }},
    {"--repeat", nullptr, "N", "transmissions of each DiSEqC message (default 1, at most 100)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--repeat", v, kMaxRepeat, n, e)) return false;
         o.repeat = static_cast<int32_t>(n);
         return true;
     }},
    {"--delay", nullptr, "MS",
     "pause between two transmissions (default 0, at most\n10000); the pauses of one message, "
     "(N - 1) x MS, are\none wait and must fit in --timeout",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--delay", v, kMaxDelayMs, n, e)) return false;
         o.delay_ms = static_cast<uint32_t>(n);
         return true;
     }},
    {nullptr, nullptr, nullptr, "The run:", nullptr},
    {"--plugin", nullptr, "PATH", "the plug-in to load (default: the one beside this program)",
     [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) {
             e = "--plugin needs a path";
             return false;
         }
         o.plugin = v;
         return true;
     }},
    {"--json", nullptr, nullptr, "one JSON object per event on standard output",
     [](Options& o, const std::string&, std::string&) { return o.json = true; }},
    {"--verbose", nullptr, nullptr,
     "also the MMI polls' reads, each section's bytes and the\nnext sections a host's filter "
     "leaves out",
     [](Options& o, const std::string&, std::string&) { return o.verbose = true; }},
    {"--no-cam", nullptr, nullptr, "no module in the card's slot",
     [](Options& o, const std::string&, std::string&) { return o.no_cam = true; }},
    {"--fail", nullptr, "COMMAND", "the card fails this device command (e.g. DEVICE_INFO_READ)",
     [](Options& o, const std::string& v, std::string& e) {
         uint32_t code = 0;
         if (!ParseCommandName(v, code)) {
             e = "--fail: '" + v + "' is not a device command (e.g. DEVICE_INFO_READ)";
             return false;
         }
         o.fail_commands.push_back(code);
         return true;
     }},
    {"--timeout", nullptr, "MS",
     "longest wait for the plug-in or for data from the stream\n(default 10000, 100 to 600000)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--timeout", v, kMaxTimeoutMs, n, e)) return false;
         if (n < 100) {
             e = "--timeout: at least 100 ms";
             return false;
         }
         o.timeout_ms = static_cast<uint32_t>(n);
         return true;
     }},
    {"--version", nullptr, nullptr,
     "the version of the project, as the DLL's version resource has it",
     [](Options& o, const std::string&, std::string&) { return o.version = true; }},
    {"--help", "-h", nullptr, "this text",
     [](Options& o, const std::string&, std::string&) { return o.help = true; }},
};

const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptions) {
        if (row.name == nullptr) continue;
        if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
    }
    return nullptr;
}

bool ParseUdpAddress(const std::string& text, std::string& error) {
    const size_t colon = text.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseUnsigned(text.substr(colon + 1), 65535, port) || port == 0) {
        error = "--udp: '" + text + "' is not ADDRESS:PORT (e.g. 127.0.0.1:1234)";
        return false;
    }
    const std::vector<std::string> parts = Split(text.substr(0, colon), '.');
    uint64_t n = 0;
    bool dotted = parts.size() == 4;
    for (const std::string& part : parts) dotted = dotted && ParseUnsigned(part, 255, n);
    if (!dotted) {
        error = "--udp: '" + text.substr(0, colon) + "' is not an IPv4 address";
        return false;
    }
    return true;
}

// What the options say together that each alone cannot.
bool CheckTogether(Options& o, const std::vector<std::string>& given, std::string& error) {
    auto has = [&](const char* name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (o.ts && o.udp) {
        error = "--ts and --udp: one stream at a time";
        return false;
    }
    for (const char* needs_stream : {"--program", "--service", "--track", "--zap", "--follow",
                                     "--expect", "--save", "--list"}) {
        if (has(needs_stream) && !o.HasStream()) {
            error = std::string(needs_stream) + " needs a stream (--ts or --udp)";
            return false;
        }
    }
    if (o.program && o.service) {
        error = "--program and --service both choose the program: give one";
        return false;
    }
    if (!o.zap.empty() && (o.program || o.service || o.follow)) {
        error = "--zap chooses its own programs: not with --program, --service or --follow";
        return false;
    }
    if (o.list && (!o.zap.empty() || o.follow || o.expect || o.save)) {
        error = "--list only lists: not with --zap, --follow, --expect or --save";
        return false;
    }
    if (o.list) {
        for (const char* unused : {"--plugin", "--mmi", "--lnb-power", "--lnb", "--diseqc",
                                   "--no-cam", "--fail", "--track"}) {
            if (has(unused)) {
                o.notes.push_back(std::string("--list loads no plug-in: ") + unused +
                                  " is ignored");
            }
        }
    }
    if ((has("--repeat") || has("--delay")) && o.diseqc.empty()) {
        error = "--repeat and --delay apply to --diseqc messages, and none is given";
        return false;
    }
    if (has("--repeat") && o.repeat == 0) {
        o.notes.push_back("--repeat 0: the plug-in is asked for no transmission at all");
    }
    // One SendSatCommand holds the host's thread for all its pauses: they
    // are one wait, and it must fit in --timeout.
    const uint64_t pauses = o.repeat > 1 ? static_cast<uint64_t>(o.repeat - 1) * o.delay_ms : 0;
    if (!o.diseqc.empty() && pauses > o.timeout_ms) {
        error = "--repeat " + std::to_string(o.repeat) + " --delay " + std::to_string(o.delay_ms) +
                ": the pauses of one message take " + std::to_string(pauses) +
                " ms, more than --timeout " + std::to_string(o.timeout_ms);
        return false;
    }
    if (o.ts && *o.ts == "-" && o.mmi == MmiMode::Stdin) {
        error = "--ts - and --mmi - cannot both read standard input";
        return false;
    }
    return true;
}

}  // namespace

bool WantsJson(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--json") != args.end();
}

bool ParseOptions(const std::vector<std::string>& raw, Options& out, std::string& error) {
    out = Options{};
    // --name=value is --name value.
    std::vector<std::string> args;
    std::vector<std::string> given;
    for (const std::string& arg : raw) {
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            const OptionRow* row = FindOption(arg.substr(0, eq));
            if (row != nullptr && row->value == nullptr) {
                error = arg.substr(0, eq) + " takes no value";
                return false;
            }
            args.push_back(arg.substr(0, eq));
            args.push_back(arg.substr(eq + 1));
        } else {
            args.push_back(arg);
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionRow* row = FindOption(arg);
        if (row == nullptr) {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
        given.push_back(row->name);
        std::string value;
        if (row->value != nullptr) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!row->apply(out, value, error)) return false;
    }
    return CheckTogether(out, given, error);
}

std::string VersionText() { return std::string("bdaext-host ") + ZUVI_VERSION + "\n"; }

std::string UsageText() {
    constexpr size_t kHelpColumn = 23;
    std::string text = R"(usage: bdaext-host [OPTION...]

Loads the tuner-extension plug-in as a host does (only through its three
exports), on a simulated tuner card with a conditional-access module, and
shows what passes between host, plug-in and card, one line per event.
)";
    for (const OptionRow& row : kOptions) {
        if (row.name == nullptr) {
            text += "\n" + std::string(row.help) + "\n";
            continue;
        }
        std::string left = "  ";
        if (row.alias != nullptr) left += std::string(row.alias) + ", ";
        left += row.name;
        if (row.value != nullptr) left += std::string(" ") + row.value;
        left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
        std::string help = row.help;
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
            help.insert(at + 1, kHelpColumn, ' ');
        }
        text += left + help + "\n";
    }
    return text + R"(
Options take their value as the next argument or after '=' (--ts=FILE).
Ctrl-C ends the run through its normal teardown (exit code 130).

Exit codes:
  0    done
  2    bad command line: unknown option, missing, malformed or useless value
  3    a file cannot be opened or read, or the stream sends no data in time
  4    the input is not an MPEG transport stream (or is empty)
  5    no PAT, or no PMT for the program, within the stream
  6    no such program or service, or no such audio track in it
  7    the plug-in does not load, lacks an export or creates no instance
  8    the plug-in refused a call or did not act within the time-out
  9    --strict: an MMI answer does not fit its screen
  10   --expect: a CA PMT differs from the one expected
  130  interrupted (Ctrl-C)
)";
}

}  // namespace zuvi::host
