// What the replay tests share: scratch files of the test program's own,
// runs of the host simulator with their exit code and JSON events, and
// recordings read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "include/bda_ext_interface.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/recording_host.h"
#include "sim/tk_lock.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/host/debug_capture.h"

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

// A run of the simulator with its JSON events, one a line.
struct Run {
    int code = -1;
    Lines events;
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
    const Outcome outcome = RunHost(std::move(args));
    Run run;
    run.code = outcome.code;
    run.err = outcome.err;
    std::istringstream events(outcome.out);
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

// The recording's lines parsed, with their line numbers.
inline testkit::Recording Parsed(const Lines& lines) {
    std::stringstream text;
    for (const std::string& line : lines) text << line << '\n';
    testkit::Recording recording;
    std::string error;
    EXPECT_TRUE(testkit::readRecording(text, recording, error)) << error;
    return recording;
}

// The first record of this kind and name, from record `from` on.
inline const testkit::Record* Find(const testkit::Recording& r, const std::string& kind,
                                   const std::string& name, size_t from = 0) {
    for (size_t i = from; i < r.records.size(); ++i) {
        if (r.records[i].kind == kind && r.records[i].name == name) return &r.records[i];
    }
    return nullptr;
}

// What a use of the recording build does with an instance made on `filter`
// (null when creation failed; it may destroy the instance and null it).
using Use = std::function<void(testkit::PluginLibrary&, IBdaExtInterface*&, testkit::RecordingHost&)>;

// The recording build's record lines for creation on `filter`, `use`, and
// destruction.
inline Lines Recorded(IBaseFilter* filter, const Use& use) {
    Lines lines;
    // Natively a line comes on the thread that writes it: the worker's too.
    testkit::TkMutex taking;
    zuvi::host::DebugCapture capture([&](const std::string& line) {
        testkit::TkLockGuard held(taking);
        if (line.rfind(testkit::kRecordMarker, 0) == 0) lines.push_back(line);
    });
    EXPECT_TRUE(capture.active());
    testkit::PluginLibrary library(testkit::defaultRecordingPluginPath());
    EXPECT_TRUE(library.loaded()) << library.error();
    if (!library.loaded()) return lines;
    testkit::RecordingHost host;
    IBdaExtInterface* instance = library.create(&host, 0, filter);
    if (use) use(library, instance, host);
    if (instance != nullptr) library.destroy(instance);
    capture.Drain();
    return lines;
}

}  // namespace replay_runs
