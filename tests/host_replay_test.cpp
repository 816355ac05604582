// Recording and replay, both directions, on the build under test: the
// simulator runs the recording build (--record), the plain plug-in is
// replayed against that recording (--replay), and an edited recording (a
// CA PMT with a stream left out, another menu from the module, a stalled
// state read, malformed lines) shows what the replay reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

#include "record/record_line.h"
#include "sim/builders.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "tests/replay_runs.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/ts/stream_writer.h"
#include "tools/ts/tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using replay_runs::Field;
using replay_runs::Lines;
using replay_runs::Parsed;
using replay_runs::Simulate;
using SimRun = replay_runs::Run;

std::string Scratch(const std::string& name) { return replay_runs::TempFile(name); }

const std::string kSample = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";
const Lines kMainJob = {"--ts",     kSample,       "--mmi",       "1,0,3,1234,0,close",
                        "--diseqc", "E0 10 38 F0", "--repeat",    "3",
                        "--delay",  "100",         "--lnb-power", "on"};

Lines ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void WriteLines(const std::string& path, const Lines& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    ASSERT_TRUE(out.good()) << path;
}

// The first record (from `from`) of this kind and name on this thread.
const testkit::Record* Find(const testkit::Recording& r, const std::string& kind,
                            const std::string& name, bool worker, size_t from = 0) {
    for (size_t i = from; i < r.records.size(); ++i) {
        const testkit::Record& x = r.records[i];
        if (x.kind == kind && x.name == name && x.worker == worker) return &x;
    }
    return nullptr;
}

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

// The line with one field's bytes replaced (written without zero runs).
std::string WithBytes(const std::string& line, const std::string& key, const Bytes& bytes) {
    const size_t at = line.find(" " + key + "=") + key.size() + 2;
    const size_t end = line.find(' ', at);
    return line.substr(0, at) + std::to_string(bytes.size()) + ":" + Hex(bytes) +
           (end == std::string::npos ? "" : line.substr(end));
}

// Four scrambled programs, each with video and two audio streams.
std::string SeveralPrograms() {
    const std::string path = Scratch("four_programs.ts");
    zuvi::ts::Pat pat;
    pat.transport_stream_id = 9;
    std::vector<Bytes> pmts;
    for (uint16_t n = 1; n <= 4; ++n) {
        const auto pmtPid = static_cast<uint16_t>(0x100 * n);
        pat.programs.push_back({n, pmtPid});
        zuvi::ts::Pmt pmt;
        pmt.program_number = n;
        pmt.pcr_pid = static_cast<uint16_t>(pmtPid + 0x10);
        pmt.program_descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0200 + n)};
        for (uint16_t s = 0; s < 3; ++s) {
            pmt.streams.push_back({static_cast<uint8_t>(s == 0 ? 0x1B : 0x04),
                                   static_cast<uint16_t>(pmtPid + 0x10 + s),
                                   {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0300 + 4 * n + s)}});
        }
        pmts.push_back(zuvi::ts::SerializePmt(pmt));
    }
    zuvi::ts::TsWriter w;
    for (int round = 0; round < 3; ++round) {
        w.Sections(0, {zuvi::ts::SerializePat(pat)});
        for (uint16_t n = 1; n <= 4; ++n)
            w.Sections(static_cast<uint16_t>(0x100 * n), {pmts[n - 1]});
        w.NullPackets(1);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(w.bytes().data()),
              static_cast<std::streamsize>(w.bytes().size()));
    return path;
}

// A simulator run of the recording build, recorded into `name`.
std::string Record(const Lines& args, const std::string& name) {
    const std::string path = Scratch(name);
    Lines recorded = args;
    recorded.insert(recorded.end(), {"--record", path});
    const SimRun run = Simulate(recorded);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.With("\"event\":\"debug\"").empty()) << "record lines left as debug events";
    return path;
}

SimRun Replay(const std::string& path, Lines more = {}) {
    more.insert(more.begin(), {"--replay", path});
    return Simulate(more);
}

void ExpectSame(const SimRun& run, const std::string& what) {
    EXPECT_EQ(run.code, 0) << what << "\n" << run.err;
    const Lines end = run.With("\"event\":\"replay_end\"");
    ASSERT_EQ(end.size(), 1u) << what;
    EXPECT_EQ(Field(end[0], "result"), "same") << what;
    EXPECT_TRUE(run.With("\"event\":\"replay_difference\"").empty()) << what;
    EXPECT_EQ(run.With("\"clean\":true").size(), 1u) << what;
}

// The writer's byte strings and numbers read back as they were, zero runs
// at either end and just below the run length included.
TEST(RecordFormat, BytesAndNumbersReadBackAsWritten) {
    const std::vector<Bytes> strings = {
        {},
        {0, 0, 0},
        {0, 0, 0, 0},
        {0, 0, 0, 0, 0, 7},
        {7, 0, 0, 0, 0},
        {1, 0, 0, 0, 2, 0, 0, 0, 0, 3},
        Bytes(300, 0),
        {0xFF, 0x80, 0x0A},
    };
    const int64_t numbers[] = {0, -1, INT32_MIN, INT64_MIN, INT64_MAX, 0xFFFFFFFF};
    for (const Bytes& bytes : strings) {
        for (const int64_t number : numbers) {
            char text[4096];
            RecordLine line(text, sizeof text);
            // A field that takes any 64-bit number: the others have their ranges.
            line.Word("call").Word("InvokeHostObject").Key("object").Text("null");
            line.Key("first").Dec(number).Key("second").Dec(0);
            testkit::Record r;
            std::string error;
            ASSERT_TRUE(testkit::parseRecordBody(line.Line(), r, error))
                << line.Line() << ": " << error;
            EXPECT_EQ(r.number("first"), number) << line.Line();
            RecordLine withBytes(text, sizeof text);
            withBytes.Word("notify")
                .Word("OnMmiEnquiry")
                .Key("rec")
                .Bytes(bytes.data(), bytes.size());
            ASSERT_TRUE(testkit::parseRecordBody(withBytes.Line(), r, error))
                << withBytes.Line() << ": " << error;
            EXPECT_EQ(r.bytes("rec"), bytes) << withBytes.Line();
        }
    }
    char small[16];
    RecordLine overflowing(small, sizeof small);
    overflowing.Word("notify").Word("OnCiStatus");
    EXPECT_TRUE(overflowing.Overflowed());
    EXPECT_LT(overflowing.Length(), sizeof small);
}

struct RoundTrip {
    const char* name;
    std::function<Lines()> args;
    std::vector<Lines> replays;  // the replay's own options, one replay each
};

TEST(ReplayRoundTrip, RecordedRunsReplayWithoutADifference) {
    const RoundTrip cases[] = {
        {"main job", [] { return kMainJob; }, {{}, {"--replay-fast"}}},
        // No MMI: nothing runs on the worker's clock, so even --strict holds.
        {"zap over four programs",
         [] { return Lines{"--ts", SeveralPrograms(), "--zap", "all", "--mmi", "none"}; },
         {{}, {"--replay-fast", "--strict"}}},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Record(c.args(), std::string(c.name) + ".rec");
        const testkit::Recording recording = Parsed(ReadLines(path));
        ASSERT_FALSE(recording.records.empty());
        EXPECT_EQ(recording.records.front().kind, "recording");
        EXPECT_EQ(recording.records.back().kind, "end");
        EXPECT_EQ(recording.lost, 0u);
        for (const Lines& options : c.replays) {
            const SimRun run = Replay(path, options);
            ExpectSame(run, std::string(c.name) + (options.empty() ? "" : " " + options[0]));
        }
    }
}

TEST(ReplayRoundTrip, ZapCarriesEveryProgramsCaPmt) {
    const std::string path =
        Record({"--ts", SeveralPrograms(), "--zap", "all", "--mmi", "none"}, "zap.rec");
    const testkit::Recording recording = Parsed(ReadLines(path));
    size_t caPmts = 0;
    for (const testkit::Record& r : recording.records)
        caPmts += r.kind == "cmd" && r.name == "CI_SEND_PMT";
    EXPECT_EQ(caPmts, 4u);
}

// One recording of the main job, edited for each case.
class ReplayEdited : public ::testing::Test {
protected:
    static void SetUpTestSuite() { path_ = Record(kMainJob, "main.rec"); }
    static Lines Lines_() { return ReadLines(path_); }
    static std::string path_;
};
std::string ReplayEdited::path_;

// The CA PMT without its last stream: program part, then streams of
// type, PID and ES_info_length with their CA descriptors.
Bytes WithoutLastStream(const Bytes& caPmt) {
    size_t at = 6 + ((caPmt[4] & 0x0F) << 8 | caPmt[5]);
    size_t last = at;
    while (at + 5 <= caPmt.size()) {
        last = at;
        at += 5 + ((caPmt[at + 3] & 0x0F) << 8 | caPmt[at + 4]);
    }
    return Bytes(caPmt.begin(), caPmt.begin() + static_cast<std::ptrdiff_t>(last));
}

TEST_F(ReplayEdited, AChangeIsReportedAtItsLineWithBothSides) {
    struct Edit {
        const char* name;
        // Edits the lines; returns the line (from 1) the difference must be on
        // and what the replayed side must contain.
        std::function<std::pair<size_t, std::string>(Lines&, const testkit::Recording&)> edit;
    };
    const Edit edits[] = {
        {"a CA PMT with a stream left out",
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* sent = Find(r, "cmd", "CI_SEND_PMT", true);
             EXPECT_NE(sent, nullptr);
             const Bytes original = sent->bytes("in");
             std::string& line = lines[sent->line - 1];
             line = WithBytes(line, "in", WithoutLastStream(original));
             return std::make_pair(sent->line, "in=" + std::to_string(original.size()) + ":");
         }},
        {"another menu title from the module",
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* asked = Find(r, "cmd", "CI_GET_MMI", true);
             EXPECT_NE(asked, nullptr);
             const testkit::Record& read = r.records[asked->partner];
             Bytes object = read.bytes("out");
             object[0] = 'X';  // the title's first character
             lines[read.line - 1] = WithBytes(lines[read.line - 1], "out", object);
             // The title is the first status report's text after the read.
             const testkit::Record* status = Find(r, "notify", "OnCiStatus", true, asked->partner);
             EXPECT_NE(status, nullptr);
             return std::make_pair(status->line, std::string("notify OnCiStatus rec=540:"));
         }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Lines lines = Lines_();
        const auto [line, replayed] = e.edit(lines, Parsed(lines));
        const std::string path = Scratch("edited.rec");
        WriteLines(path, lines);
        const SimRun run = Replay(path, {"--replay-fast"});
        EXPECT_EQ(run.code, 11) << run.err;
        const Lines d = run.With("\"event\":\"replay_difference\"");
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(Field(d[0], "line"), std::to_string(line));
        const testkit::Recording edited = Parsed(lines);
        const auto at = std::find_if(edited.records.begin(), edited.records.end(),
                                     [&](const testkit::Record& x) { return x.line == line; });
        ASSERT_NE(at, edited.records.end());
        EXPECT_EQ(Field(d[0], "recorded"), at->text) << d[0];
        EXPECT_NE(Field(d[0], "replayed").find(replayed), std::string::npos) << d[0];
        EXPECT_NE(d[0].find("\"context\":[\"" + std::to_string(line - 3) + ": "), std::string::npos)
            << d[0];
        EXPECT_EQ(Field(run.With("\"event\":\"replay_end\"").at(0), "result"), "differs");
        EXPECT_NE(run.err.find("line " + std::to_string(line) + " of "), std::string::npos)
            << run.err;
    }
}

// A state read of the worker's that took 400 ms: the replayed one does too.
TEST_F(ReplayEdited, AStalledStateReadReplaysWithItsStall) {
    constexpr int64_t kStallMs = 400;
    Lines lines = Lines_();
    const testkit::Recording r = Parsed(lines);
    const testkit::Record* read = Find(r, "cmd", "CI_GET_STATE", true);
    ASSERT_NE(read, nullptr);
    // Every line from the read's answer on comes 400 ms later.
    for (size_t i = r.records[read->partner].line - 1; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string marker, instance, time, rest;
        words >> marker >> instance >> time;
        std::getline(words, rest);
        lines[i] =
            marker + " " + instance + " " + std::to_string(std::stoll(time) + kStallMs) + rest;
    }
    const std::string path = Scratch("stalled.rec");
    WriteLines(path, lines);
    const SimRun run = Replay(path, {"--verbose"});
    ExpectSame(run, "stalled");
    bool seen = false;
    for (const std::string& c : run.With("\"event\":\"replay_command\"")) {
        if (Field(c, "line") != std::to_string(read->line)) continue;
        seen = true;
        EXPECT_GE(std::stoll(Field(c, "took_ms")), kStallMs) << c;
    }
    EXPECT_TRUE(seen) << "the stalled read was not replayed from line " << read->line;
}

// True when the file's first `lines` lines hold every number up to the
// highest among them: a cut there loses no line of the middle, only the end.
bool CutLosesOnlyTheEnd(const testkit::Recording& r, size_t lines) {
    int64_t highestKept = -1;
    for (const testkit::Record& x : r.records) {
        if (x.line <= lines && x.sequence > highestKept) highestKept = x.sequence;
    }
    for (const testkit::Record& x : r.records) {
        if (x.line > lines && x.sequence >= 0 && x.sequence < highestKept) return false;
    }
    return true;
}

// The first of the worker's commands that no other record is open around:
// a recording cut right after it ends inside that command alone, whatever
// the host's thread was doing beside the worker when it was recorded, and,
// the lines being numbered, with none of the lines before it written later.
const testkit::Record* OpenAlone(const testkit::Recording& r, const std::string& name) {
    for (size_t i = 0; i < r.records.size(); ++i) {
        const testkit::Record& x = r.records[i];
        if (x.kind != "cmd" || x.name != name || !x.worker) continue;
        bool alone = true;
        for (size_t j = 0; j < i && alone; ++j) {
            const size_t partner = r.records[j].partner;
            alone = partner == testkit::Record::kNone || partner < i;
        }
        if (alone && CutLosesOnlyTheEnd(r, x.line)) return &x;
    }
    return nullptr;
}

TEST_F(ReplayEdited, MalformedRecordingsAreRefusedWithTheirLine) {
    const Lines whole = Lines_();
    const testkit::Recording r = Parsed(whole);
    const testkit::Record* read = OpenAlone(r, "CI_GET_STATE");
    ASSERT_NE(read, nullptr) << "no state read of the worker's with nothing else open around it";
    const std::string head = "zuvi-rec 1 0 host recording format=1 plugin=1.0.0";
    struct Case {
        const char* name;
        Lines lines;
        size_t line;
        const char* says;
    };
    const Case cases[] = {
        {"truncated inside a command",
         Lines(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(read->line)), read->line,
         "truncated"},
        {"truncated inside a line",
         {head, "zuvi-rec 1 0 host call SendSatCommand rec=68:0000E0103"},
         2,
         "wrong length"},
        {"unknown record", {head, "zuvi-rec 1 0 host frobnicate level=3"}, 2, "unknown record"},
        {"hex of the wrong length",
         {head, "zuvi-rec 1 0 host call SetService apply=1 rec=1926:0101"},
         2,
         "hex of the wrong length: 1926 bytes stated, 2 given"},
        {"times going backwards",
         {head, "zuvi-rec 1 9 host call IsCiEnabled",
          "zuvi-rec 1 8 host return IsCiEnabled result=0"},
         3,
         "time goes back"},
        {"no version line first", {"zuvi-rec 1 0 host call IsCiEnabled"}, 1, "version line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Scratch("malformed.rec");
        WriteLines(path, c.lines);
        const SimRun run = Replay(path);
        EXPECT_EQ(run.code, 3);
        const std::string where = "line " + std::to_string(c.line) + ": ";
        EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        const Lines error = run.With("\"event\":\"error\"");
        ASSERT_EQ(error.size(), 1u);
        EXPECT_NE(Field(error[0], "message").find(where), std::string::npos) << error[0];
        EXPECT_TRUE(run.With("\"event\":\"load\"").empty())
            << "a malformed recording loads nothing";
    }
}

TEST(Record, ThePlainBuildWritesNoRecording) {
    const SimRun run = Simulate({"--ts", kSample, "--mmi", "none", "--plugin",
                                 testkit::defaultPluginPath(), "--record", Scratch("plain.rec")});
    EXPECT_EQ(run.code, 7);
    EXPECT_NE(run.err.find("not the recording build"), std::string::npos) << run.err;
}

// A section too long for a line is left out of the recording, counted,
// and the count said before the next line and at the end; a replay warns
// of it, and refuses it with --strict.
TEST(Record, ALineTooLongIsCountedAndSaid) {
    testkit::SimCard card;
    testkit::SimFilter filter;
    filter.addPin(testkit::inputPin(&card));
    const Lines captured = replay_runs::Recorded(
        &filter, [](testkit::PluginLibrary&, IBdaExtInterface*& instance, testkit::RecordingHost&) {
            ASSERT_NE(instance, nullptr);
            Bytes section(3000, 0x5A);
            section[1] = 0xB0 | static_cast<uint8_t>((section.size() - 3) >> 8);
            section[2] = static_cast<uint8_t>(section.size() - 3);
            instance->OnSection(section.data(), static_cast<int32_t>(section.size()));
            instance->IsCiEnabled();
        });
    const testkit::Recording r = Parsed(captured);
    ASSERT_GE(r.records.size(), 4u);
    const testkit::Record* lost = Find(r, "lost", "", false);
    ASSERT_NE(lost, nullptr) << "no lost line";
    EXPECT_EQ(lost->number("count"), 1);
    const testkit::Record* next = Find(r, "call", "IsCiEnabled", false);
    ASSERT_NE(next, nullptr);
    EXPECT_LT(lost->line, next->line);
    EXPECT_EQ(Find(r, "call", "OnSection", false), nullptr);
    EXPECT_EQ(r.records.back().kind, "end");
    EXPECT_EQ(r.records.back().number("lost"), 1);

    const std::string path = Scratch("lost.rec");
    WriteLines(path, captured);
    const SimRun warned = Replay(path, {"--replay-fast"});
    EXPECT_EQ(warned.With("lost 1 records").size(), 1u);
    const SimRun strict = Replay(path, {"--replay-fast", "--strict"});
    EXPECT_EQ(strict.code, 3);
}

}  // namespace
