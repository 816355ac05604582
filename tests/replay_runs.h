// What the replay tests share: scratch files of the test program's own,
// and runs of the host simulator with their exit code and JSON events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "tools/bdaext-host/cli/simulator.h"

namespace replay_runs {

using Lines = std::vector<std::string>;

inline long OwnPid() {
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

// A file of this process's, in a folder that goes when the program ends.
inline std::string TempFile(const std::string& name) {
    struct Folder {
        std::string path = "replay_scratch." + std::to_string(OwnPid());
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path + "/" + name;
}

inline void Save(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string Joined(const Lines& lines, const char* end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

struct Outcome {
    int code = -1;
    std::string out;  // JSON lines
    std::string err;

    size_t Count(const std::string& fragment) const {
        size_t n = 0;
        for (size_t at = out.find(fragment); at != std::string::npos;
             at = out.find(fragment, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string Says() const { return "exit " + std::to_string(code) + "\n" + err; }
};

inline Outcome RunHost(Lines args) {
    args.insert(args.begin(), "--json");
    std::ostringstream out, err;
    const int code = zuvi::host::RunHostSimulator(args, out, err);
    return Outcome{code, out.str(), err.str()};
}

inline Outcome ReplayOf(const std::string& path, Lines more = {}) {
    more.insert(more.begin(), {"--replay", path});
    return RunHost(more);
}

inline Outcome ReplayText(const std::string& name, const std::string& text, Lines more = {}) {
    const std::string path = TempFile(name);
    Save(path, text);
    return ReplayOf(path, more);
}

}  // namespace replay_runs
