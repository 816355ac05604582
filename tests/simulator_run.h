// What the tests of bdaext-host's replay stand on: a scratch folder of the
// test program's own, a run of the simulator with its JSON events, and a
// field of one event.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "tools/bdaext-host/cli/simulator.h"

namespace simulator_run {

using Lines = std::vector<std::string>;

// A file of this process's, in a folder named after `program` that goes
// when the program ends.
inline std::string ScratchFile(const std::string& program, const std::string& name) {
    struct Folder {
        std::string path;
        explicit Folder(const std::string& program) : path(program + "." + std::to_string(Pid())) {
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        static long Pid() {
#ifdef _WIN32
            return _getpid();
#else
            return getpid();
#endif
        }
    };
    static const Folder folder(program);
    return folder.path + "/" + name;
}

struct Run {
    int code = -1;
    Lines events;  // JSON lines
    std::string err;

    Lines With(const std::string& fragment) const {
        Lines found;
        for (const std::string& e : events) {
            if (e.find(fragment) != std::string::npos) found.push_back(e);
        }
        return found;
    }
};

// bdaext-host with these arguments and --json.
inline Run Simulate(Lines args) {
    args.insert(args.begin(), "--json");
    std::ostringstream out, err;
    Run run;
    run.code = zuvi::host::RunHostSimulator(args, out, err);
    run.err = err.str();
    std::istringstream events(out.str());
    for (std::string line; std::getline(events, line);) run.events.push_back(line);
    return run;
}

// The value of a key in one JSON line (a number or a string's text).
inline std::string Field(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    const size_t start = at + k.size();
    if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    return line.substr(start, line.find_first_of(",}", start) - start);
}

}  // namespace simulator_run
