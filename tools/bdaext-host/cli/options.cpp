#include "tools/bdaext-host/cli/options.h"

#include <algorithm>

#include "tools/bdaext-host/cli/option_table.h"
#include "zuvi_version.h"

namespace zuvi::host {

namespace {

// --replay replays a recording and nothing else; --record records a run.
bool CheckRecordings(const Options& o, const std::vector<std::string>& given, std::string& error) {
    if ((o.replay_fast || o.replay_instance) && !o.replay) {
        error = std::string(o.replay_fast ? "--replay-fast" : "--replay-instance") +
                " applies to --replay, and none is given";
        return false;
    }
    if (o.record && o.list) {
        error = "--record and --list: --list loads no plug-in to record";
        return false;
    }
    if (!o.replay) return true;
    for (const std::string& option : given) {
        if (option != "--replay" && option != "--replay-fast" && option != "--replay-instance" &&
            option != "--plugin" && option != "--json" && option != "--strict" &&
            option != "--verbose" && option != "--timeout") {
            error = "--replay takes the run from its recording: not with " + option;
            return false;
        }
    }
    return true;
}

// What the options say together that each alone cannot.
bool CheckTogether(Options& o, const std::vector<std::string>& given, std::string& error) {
    auto has = [&](const char* name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (!CheckRecordings(o, given, error)) return false;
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
        if (row->value != nullptr && !row->repeatable &&
            std::find(given.begin(), given.end(), row->name) != given.end()) {
            error = std::string(row->name) + " given twice: it takes one value";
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

}  // namespace zuvi::host
