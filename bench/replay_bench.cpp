// bdaext-host --replay --replay-fast over recordings of 10 k and 1 M lines,
// each a process of its own, with its peak memory. The 1 M-line replay's
// time per line and its peak memory stand beside the 10 k-line one's: a
// replay whose steps cost more, or that holds more, as the recording grows
// shows there at once.
//
// The recordings are one creation as the recording build wrote it (the
// simulator records it once, into the build tree), then host calls that
// need no device command, numbered on, then destruction.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/sampling.h"
#include "bench/summary.h"
#include "sim/plugin_loader.h"

extern "C" char** environ;

namespace bench {

namespace {

struct Spawned {
    int64_t ns = -1;  // -1: it failed
    double peakMb = 0;
};

Spawned spawnQuiet(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Spawned out;
    const int64_t start = nowNs();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return out;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return out;
    const int64_t took = nowNs() - start;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out.ns = took;
    out.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
    return out;
}

// The creation's lines, as the recording build wrote them: up to `created`.
std::vector<std::string> creationLines(const std::string& host, const std::string& dir) {
    const std::string small = dir + "/replay-creation.rec";
    const std::string sample = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";
    if (spawnQuiet({host, "--ts", sample, "--mmi", "none", "--record", small}).ns < 0) return {};
    std::ifstream in(small);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (line.find(" created ") != std::string::npos) return lines;
    }
    return {};
}

// A recording of `lines` lines; empty when it cannot be written.
std::string recordingOf(size_t lines) {
    const std::string dir = testkit::programDirectory() + "/../bench-data";
    const std::string path = dir + "/replay-" + std::to_string(lines) + ".rec";
    mkdir(dir.c_str(), 0755);
    const std::vector<std::string> head =
        creationLines(testkit::programDirectory() + "/bdaext-host", dir);
    if (head.empty()) return "";
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : head) out << line << '\n';
    size_t number = head.size();
    const std::string prefix = "zuvi-rec 1 1 host1 ";
    while (number + 3 <= lines) {
        out << prefix << number++ << " call IsCiEnabled\n";
        out << prefix << number++ << " return IsCiEnabled result=0\n";
    }
    out << prefix << number++ << " call Destroy\n";
    out << prefix << number++ << " end lost=0\n";
    return out.good() ? path : "";
}

void replayOf(benchmark::State& state, size_t lines) {
    const std::string file = recordingOf(lines);
    if (file.empty()) {
        state.SkipWithError("cannot write the recording");
        return;
    }
    const std::string host = testkit::programDirectory() + "/bdaext-host";
    for (auto _ : state) {
        const Spawned run = spawnQuiet({host, "--replay", file, "--replay-fast"});
        if (run.ns < 0) {
            state.SkipWithError("bdaext-host --replay failed");
            return;
        }
        state.SetIterationTime(seconds(run.ns));
        state.counters["per_line_us"] = static_cast<double>(run.ns) / 1e3 / lines;
        state.counters["lines_per_s"] = static_cast<double>(lines) / seconds(run.ns);
        state.counters["peak_MB"] = run.peakMb;
    }
}

}  // namespace

void registerReplayBenchmarks() {
    benchmark::RegisterBenchmark("replay/10k_lines", replayOf, size_t{10000})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("replay/1M_lines", replayOf, size_t{1000000})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    addFigure({"bdaext-host --replay --replay-fast, 1 M lines, per line",
               {"replay/1M_lines", "per_line_us"},
               "the same over 10 k lines, per line",
               {"replay/10k_lines", "per_line_us"},
               2.0});
    addFigure({"bdaext-host --replay --replay-fast, 1 M lines, peak memory",
               {"replay/1M_lines", "peak_MB"},
               "the same over 10 k lines",
               {"replay/10k_lines", "peak_MB"},
               2.0,
               0,
               {},
               "MB"});
    for (const char* lines : {"10k", "1M"}) {
        const std::string name = std::string("replay/") + lines + "_lines";
        addReference(std::string("  replay of ") + lines + " lines: lines per second",
                     {name, "lines_per_s"});
    }
}

}  // namespace bench
