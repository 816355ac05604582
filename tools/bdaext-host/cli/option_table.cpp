/*
 * Holds the command-line options as one table that serves both the lookup of an option and the
 * help text. FindOption hands out the row for a name, and the row's function checks the value and
 * stores it in Options, or returns false with a message. UsageText walks the same rows in order,
 * so an option is added by adding its row. A row judges its own value alone; conflicts between
 * options are not tested here.
 */
#include "tools/bdaext-host/cli/option_table.h"

#include <algorithm>
#include <iterator>

#include "device/device_records.h"
#include "tools/bdaext-host/cli/option_values.h"

namespace zuvi::host {

namespace {

// These limits are also written out by hand in the help of --timeout, --delay and --repeat, so a
// change here needs one there.
constexpr uint32_t kMinTimeoutMs = 100;
constexpr uint32_t kMaxTimeoutMs = 600000;
constexpr uint32_t kMaxDelayMs = 10000;
constexpr int32_t kMaxRepeat = 100;

// Every numeric option says its whole range the same way, whatever is wrong
// with the value.
bool Number(const std::string& name, const std::string& v, uint64_t min, uint64_t max, uint64_t& n,
            std::string& error) {
    // ParseUnsigned is given only the upper limit, so the lower one is tested here. For --timeout
    // both '50' and '700000' end in the same message, "is not a number from 100 to 600000".
    if (ParseUnsigned(v, max, n) && n >= min) return true;
    error = name + ": '" + v + "' is not a number from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
}

// Stores a free-form value after refusing an empty one, so an option set through here holds at
// least one character. `what` completes the sentence "--save needs a file". On failure `into` is
// left as it was.
bool Text(const char* name, const std::string& v, const char* what,
          std::optional<std::string>& into, std::string& error) {
    if (v.empty()) {
        error = std::string(name) + " needs " + what;
        return false;
    }
    into = v;
    return true;
}

// A row gives the name, alias, value label, help and storing function. A null name marks a
// heading, whose help is its title. Rows appear in the help in this order, and a '\n' inside a
// help text starts a new line that UsageText indents. For a flag, `return o.json = true` sets it
// and reports success in one go. The final `true` stands on --diseqc and --fail, the rows whose
// functions append to a list.
const OptionRow kOptions[] = {
    {nullptr, nullptr, nullptr,
     "The stream (read once, from start to end; 188-, 192- and 204-byte packets):", nullptr},
    {"--ts", nullptr, "FILE",
     "an MPEG transport stream file, a pipe or a device;\n'-' reads standard input",
     [](Options& o, const std::string& v, std::string& e) {
         // '-' is stored like any other path; nothing is opened at this point.
         return Text("--ts", v, "a path (or - for standard input)", o.ts, e);
     }},
    {"--udp", nullptr, "ADDRESS:PORT",
     "a stream sent over UDP, plain or RTP (a multicast\nADDRESS is joined)",
     [](Options& o, const std::string& v, std::string& e) {
         // The && keeps an empty value from reaching ParseUdpAddress, so the message from Text
         // stands. The address is already stored when it is parsed, so o.udp may be set even
         // though this fails.
         return Text("--udp", v, "ADDRESS:PORT", o.udp, e) && ParseUdpAddress(v, e);
     }},
    {"--program", nullptr, "N",
     "the program_number to tune, 1 to 65535 (default: the\nfirst program that has a PMT)",
     [](Options& o, const std::string& v, std::string& e) {
         // Parsed into a local, so that o.program changes only once the number has been accepted.
         uint16_t n = 0;
         if (!ParseProgramNumber("--program", v, n, e)) return false;
         o.program = n;
         return true;
     }},
    {"--service", nullptr, "NAME",
     "the program the SDT gives this name, read in its\ncharacter table (any case of ASCII "
     "letters); digits\nare a name too: --program takes numbers",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--service", v, "a service name", o.service, e);
     }},
    {"--track", nullptr, "N|none", "the audio track selected, by index (default: the first)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         // -1 is the stored form of "no track", and can be typed as such too. Indexes stop at 127,
         // so the cast to int below keeps the value.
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
     "SetService and its section\nrequest, and time each zap; an entry in digits is a\nprogram "
     "number; 'all' alone: every program with a PMT",
     [](Options& o, const std::string& v, std::string& e) {
         // The list is stored before its entries are checked, so after a failure o.zap still holds
         // the refused entries.
         o.zap = Split(v, ',');
         for (const std::string& step : o.zap) {
             if (step.empty()) {
                 e = "--zap: empty entry in '" + v + "'";
                 return false;
             }
             // Alone, 'all' passes and stays in the list as that word; it is not expanded into
             // programs here.
             if (step == "all" && o.zap.size() > 1) {
                 e = "--zap: 'all' is every program, not one among others";
                 return false;
             }
             // An entry in digits is a program number, held to the range of one.
             uint16_t number = 0;
             // The parsed number is dropped and the entry stays text. The call is there for its
             // verdict, so that a number out of range fails on the command line rather than in the
             // middle of the zaps.
             if (LooksNumeric(step) && !ParseProgramNumber("--zap", step, number, e)) {
                 return false;
             }
         }
         return true;
     }},
    {"--follow", nullptr, nullptr,
     "after the CA PMT, go on reading: a new version of the\ntuned program's PMT, or the PAT "
     "moving it, sets the\nservice again",
     [](Options& o, const std::string&, std::string&) { return o.follow = true; }},
    {"--save", nullptr, "FILE",
     "write every CA PMT sent, in the order the card\nreceived them: PROGRAM HEX",
     [](Options& o, const std::string& v, std::string& e) {
         // Only the path is kept, here and for --expect; CaPmtExpectations::CheckFiles opens the
         // files later.
         return Text("--save", v, "a file", o.save, e);
     }},
    {"--expect", nullptr, "FILE",
     "compare the CA PMTs with those in FILE (the --save\nformat); a difference, one missing "
     "or one not expected\nends the run with exit code 10",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--expect", v, "a file", o.expect, e);
     }},
    {"--max-warnings", nullptr, "N",
     "stream warnings shown of each kind on each PID\n(default 5); the rest are counted at the "
     "end",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         // The limit of 1000000 fits in 32 bits, so the cast below loses nothing; 0 is accepted.
         if (!Number("--max-warnings", v, 0, 1000000, n, e)) return false;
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
         // Cleared whatever the mode, so that None and Stdin never carry steps of a script.
         o.mmi_steps.clear();
         if (v == "none") {
             o.mmi = MmiMode::None;
         } else if (v == "-") {
             o.mmi = MmiMode::Stdin;
         } else {
             // Any value but 'none' and '-' is a script: "1,0,close" becomes the steps "1", "0"
             // and "close". Their meaning depends on the screen each one meets, so only an empty
             // step can be refused here.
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
     "run (exit 9)\ninstead of a warning; with --replay, MMI polls ahead\nof the recording are "
     "compared too, and a recording\nthat lost records is refused",
     [](Options& o, const std::string&, std::string&) { return o.strict = true; }},
    {nullptr, nullptr, nullptr, "Satellite commands:", nullptr},
    {"--lnb-power", nullptr, "on|off", "switch the LNB supply",
     [](Options& o, const std::string& v, std::string& e) {
         // The match is exact, so 'ON' or '1' is refused instead of being read as off by the
         // comparison below.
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
         // Filled in a local first, so o.lnb is replaced as a whole or not at all.
         LnbOption lnb;
         if (!ParseLnb(v, lnb, e)) return false;
         o.lnb = lnb;
         return true;
     }},
    {"--diseqc", nullptr, "HEX", "send a DiSEqC message, e.g. \"E0 10 38 F0\" (repeatable)",
     [](Options& o, const std::string& v, std::string& e) {
         std::vector<uint8_t> bytes;
         if (!ParseHexBytes(v, bytes, e)) {
             // The message from ParseHexBytes does not say which option was wrong, so the name is
             // put before it, as ReadExpectations does with the file and line.
             e = "--diseqc: " + e;
             return false;
         }
         // The limit counts bytes, not characters, so it can be tested only after parsing: "E0 10
         // 38 F0" is 11 characters but 4 bytes.
         if (bytes.size() > kDiseqcMaxBytes) {
             e = "--diseqc: " + std::to_string(bytes.size()) +
                 " bytes; a DiSEqC message has at most " + std::to_string(kDiseqcMaxBytes);
             return false;
         }
         // Appended, so each --diseqc adds one message and they keep the order of the command
         // line.
         o.diseqc.push_back(bytes);
         return true;
     },
     true},
    {"--repeat", nullptr, "N", "transmissions of each DiSEqC message (default 1, at most 100)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         // 0 passes as well as 1 to 100. The limit is positive and small, so it survives the
         // conversion to uint64_t and back to int32_t.
         if (!Number("--repeat", v, 0, kMaxRepeat, n, e)) return false;
         o.repeat = static_cast<int32_t>(n);
         return true;
     }},
    {"--delay", nullptr, "MS",
     "pause between two transmissions (default 0, at most\n10000); the pauses of one message, "
     "(N - 1) x MS, are\none wait and must fit in --timeout",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         // Only the single pause is limited here. The sum can still be too long: --repeat 100 with
         // --delay 10000 makes 99 x 10000 = 990000 ms, more than the largest --timeout of 600000.
         // That cannot be judged in this row, since the other options may come later on the
         // command line.
         if (!Number("--delay", v, 0, kMaxDelayMs, n, e)) return false;
         o.delay_ms = static_cast<uint32_t>(n);
         return true;
     }},
    {nullptr, nullptr, nullptr, "Recordings (record/FORMAT.md):", nullptr},
    {"--record", nullptr, "FILE",
     "run the recording build (Corvanta-record.zUVI beside\nthis program, or --plugin) and "
     "write its recording",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--record", v, "a file", o.record, e);
     }},
    {"--replay", nullptr, "FILE",
     "replay a recording: the plug-in on a card, a filter and\na host object that answer from "
     "it, the host's calls at\ntheir recorded times; the first difference ends the\nrun "
     "(exit code 11)",
     [](Options& o, const std::string& v, std::string& e) {
         return Text("--replay", v, "a file", o.replay, e);
     }},
    {"--replay-fast", nullptr, nullptr,
     "--replay makes each host call as soon as the plug-in\nhas done what came before it",
     [](Options& o, const std::string&, std::string&) { return o.replay_fast = true; }},
    {"--replay-instance", nullptr, "N",
     "--replay takes the last recording of instance N\n(default: the last complete one)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         // Instance 0 is refused, and the upper limit is the largest value that the cast to
         // uint32_t keeps.
         if (!Number("--replay-instance", v, 1, UINT32_MAX, n, e)) return false;
         o.replay_instance = static_cast<uint32_t>(n);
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
    {"--fail", nullptr, "COMMAND",
     "the card fails this device command (e.g.\nDEVICE_INFO_READ; repeatable)",
     [](Options& o, const std::string& v, std::string& e) {
         // The name is turned into its code at once, so a misspelt command is reported instead of
         // leaving a run in which nothing fails as asked.
         uint32_t code = 0;
         if (!ParseCommandName(v, code)) {
             e = "--fail: '" + v + "' is not a device command (e.g. DEVICE_INFO_READ)";
             return false;
         }
         o.fail_commands.push_back(code);
         return true;
     },
     true},
    {"--timeout", nullptr, "MS",
     "longest wait for the plug-in, for data from the stream\nor for a replayed call's time "
     "(default 10000, 100 to\n600000)",
     [](Options& o, const std::string& v, std::string& e) {
         uint64_t n = 0;
         if (!Number("--timeout", v, kMinTimeoutMs, kMaxTimeoutMs, n, e)) return false;
         o.timeout_ms = static_cast<uint32_t>(n);
         return true;
     }},
    {"--version", nullptr, nullptr,
     "the version of the project, as the DLL's version resource has it",
     [](Options& o, const std::string&, std::string&) { return o.version = true; }},
    {"--help", "-h", nullptr, "this text",
     [](Options& o, const std::string&, std::string&) { return o.help = true; }},
};

}  // namespace

// Finds a row by its exact, case-sensitive name or alias, or gives nullptr for an unknown one. A
// value joined with '=' must be cut off first, since "--ts=FILE" equals no name. The pointer leads
// into the static table, so it stays valid for the whole run and must not be freed.
const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptions) {
        // Headings have no name, and comparing a std::string with a null pointer is undefined, so
        // they are skipped before the comparison.
        if (row.name == nullptr) continue;
        if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
    }
    return nullptr;
}

// Builds the help from the opening text, the table and the closing notes. Options are laid out in
// two columns, the names on the left and the help from kHelpColumn on.
std::string UsageText() {
    constexpr size_t kHelpColumn = 23;
    std::string text = R"(usage: bdaext-host [OPTION...]

Loads the tuner-extension plug-in as a host does (only through its three
exports), on a simulated tuner card with a conditional-access module, and
shows what passes between host, plug-in and card, one line per event.
)";
    for (const OptionRow& row : kOptions) {
        if (row.name == nullptr) {
            // A heading starts at the left edge after an empty line, which sets the groups of
            // options apart.
            text += "\n" + std::string(row.help) + "\n";
            continue;
        }
        std::string left = "  ";
        if (row.alias != nullptr) left += std::string(row.alias) + ", ";
        left += row.name;
        if (row.value != nullptr) left += std::string(" ") + row.value;
        // Pads to the help column, or by one blank if the left part reaches it, so the two never
        // run together. "  --ts FILE" has 11 characters and gets 12 blanks to make 23.
        left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
        std::string help = row.help;
        // Indents each further line of the help under the first. The search goes on at at + 1, on
        // the blanks just inserted; as they hold no '\n', no line is indented twice and the loop
        // ends.
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
            help.insert(at + 1, kHelpColumn, ' ');
        }
        text += left + help + "\n";
    }
    // The exit codes below are plain text, not built from the ExitCode enum, so a new or changed
    // code has to be entered in both places.
    return text + R"(
Options take their value as the next argument or after '=' (--ts=FILE);
each takes one value, except --diseqc and --fail, which add up.
Ctrl-C ends the run through its normal teardown (exit code 130).

Exit codes:
  0    done
  2    bad command line: unknown option, missing, malformed, out-of-range or
       useless value, an option given twice
  3    a file cannot be opened, read or written (--expect and --save are
       checked first), or the stream sends no data in time (a pipe or a
       device that ends without any)
  4    the input is not an MPEG transport stream (or is an empty file)
  5    no PAT, or no PMT for the program, within the stream
  6    no such program or service, or no such audio track in it
  7    the plug-in does not load, lacks an export or creates no instance
  8    the plug-in refused a call or did not act within the time-out
  9    --strict: an MMI answer does not fit its screen
  10   --expect: the CA PMTs sent are not those expected
  11   --replay: the plug-in did otherwise than the recording
  130  interrupted (Ctrl-C)
)";
}

}  // namespace zuvi::host
