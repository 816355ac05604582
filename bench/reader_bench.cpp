// The host simulator as a stream reader: `bdaext-host --follow` over a 1 GB
// stream file, against `cat` of the same file, each a process of its own,
// one after the other in each sample, so that both meet the same machine and
// the same page cache. The file is written once into the build tree (it is
// written again when its size is not the one expected) and read from the
// cache after the first sample.
//
// The stream: one program whose PMT, the PAT and the SDT come every 256
// packets, video, audio and null packets between, and a new PMT version
// half-way, so that the follow sets the service once more. Each PID's
// packets in a block are a multiple of 16, so that the blocks repeat with
// continuity counters that run on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/sampling.h"
#include "bench/summary.h"
#include "sim/plugin_loader.h"
#include "tools/ts/stream_writer.h"

extern "C" char** environ;

namespace bench {

namespace {

namespace ts = zuvi::ts;

constexpr uint64_t kFileBytes = uint64_t{1} << 30;

// 4096 packets: 16 rounds of PAT, PMT and SDT with 253 packets of streams.
std::vector<uint8_t> block(uint8_t pmtVersion) {
    ts::Pat pat;
    pat.programs = {{1, 0x0100}};
    ts::Pmt pmt;
    pmt.program_number = 1;
    pmt.version = pmtVersion;
    pmt.pcr_pid = 0x0200;
    pmt.program_descriptors = {ts::MakeCaDescriptor(0x0B00, 0x0300)};
    pmt.streams = {{0x02, 0x0200, {ts::MakeCaDescriptor(0x0B00, 0x0301)}},
                   {0x04, 0x0201, {ts::MakeLanguageDescriptor("eng")}}};
    ts::Sdt sdt;
    sdt.services = {{1, 1, "Bench", "Reader"}};
    ts::TsWriter w;
    for (int round = 0; round < 16; ++round) {
        w.Sections(ts::kPatPid, {ts::SerializePat(pat)});
        w.Sections(0x0100, {ts::SerializePmt(pmt)});
        w.Sections(ts::kSdtPid, {ts::SerializeSdt(sdt)});
        for (int i = 0; i < 188; ++i) w.Scrambled(0x0200, i % 2 == 0 ? 2 : 3);
        for (int i = 0; i < 32; ++i) w.Scrambled(0x0201, 2);
        w.NullPackets(33);
    }
    return w.bytes();
}

std::string streamFile() {
    const std::string path = testkit::programDirectory() + "/../bench-data/reader-1g.ts";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileBytes) {
        return path;
    }
    mkdir((testkit::programDirectory() + "/../bench-data").c_str(), 0755);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "";
    const std::vector<uint8_t> before = block(0);
    const std::vector<uint8_t> after = block(1);
    bool ok = true;
    for (uint64_t written = 0; ok && written < kFileBytes; written += before.size()) {
        const std::vector<uint8_t>& b = written < kFileBytes / 2 ? before : after;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), kFileBytes - written));
        ok = std::fwrite(b.data(), 1, n, file) == n;
    }
    ok = std::fclose(file) == 0 && ok;
    return ok ? path : "";
}

// The program's run time in ns, its output to /dev/null; -1 when it failed.
int64_t runNs(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int64_t start = nowNs();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    const int64_t took = nowNs() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

void followBesideCat(benchmark::State& state) {
    const std::string file = streamFile();
    if (file.empty()) {
        state.SkipWithError("cannot write the stream file");
        return;
    }
    const std::string host = testkit::programDirectory() + "/bdaext-host";
    for (auto _ : state) {
        const int64_t cat = runNs({"cat", file});
        const int64_t follow = runNs({host, "--ts", file, "--follow", "--mmi", "none"});
        if (cat < 0 || follow < 0) {
            state.SkipWithError(cat < 0 ? "cat failed" : "bdaext-host --follow failed");
            return;
        }
        state.SetIterationTime(seconds(cat + follow));
        state.counters["follow_us"] = static_cast<double>(follow) / 1e3;
        state.counters["cat_us"] = static_cast<double>(cat) / 1e3;
    }
}

}  // namespace

void registerReaderBenchmarks() {
    benchmark::RegisterBenchmark("reader/follow_beside_cat_1GB", followBesideCat)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    addFigure({"bdaext-host --follow over a 1 GB stream file",
               {"reader/follow_beside_cat_1GB", "follow_us"},
               "cat of the file",
               {"reader/follow_beside_cat_1GB", "cat_us"},
               4.0});
}

}  // namespace bench
