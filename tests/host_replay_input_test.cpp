// What a replay is given that no run of ours writes: a host that passes
// pointers the plug-in never follows, calls from two threads at once,
// recordings that lost lines or mix two captures, hostile files, a debug
// viewer's saved log. Each ends as the user can rely on: the recording
// build does not fault, a recording that cannot be right is refused with
// its line (exit code 3), and exit code 11 only when the plug-in did
// otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "include/bda_ext_interface.h"
#include "record/record_line.h"
#include "sim/builders.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "sim/tk_lock.h"
#include "sim/tk_thread.h"
#include "testkit/unreadable_page.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tests/replay_runs.h"

namespace {

using namespace replay_runs;
using Bytes = std::vector<uint8_t>;

const std::string kSampleTs = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";
const Lines kMenuJob = {"--ts",     kSampleTs,     "--mmi",       "1,0,3,1234,0,close",
                        "--diseqc", "E0 10 38 F0", "--repeat",    "3",
                        "--delay",  "100",         "--lnb-power", "on"};
const std::string kVersion = "zuvi-rec 1 0 host1 0 recording format=2 plugin=1.0.0";

// The file's lines, without their ends.
Lines LinesOf(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    Lines lines;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The main job with an MMI walk, recorded once for every case that edits it.
const Lines& MenuRecording() {
    static const Lines lines = [] {
        const std::string path = TempFile("menu.rec");
        Lines args = kMenuJob;
        args.insert(args.end(), {"--record", path});
        const Outcome o = RunHost(args);
        EXPECT_EQ(o.code, 0) << o.Says();
        return LinesOf(path);
    }();
    return lines;
}

testkit::Recording Read(const Lines& lines) {
    std::istringstream in(Joined(lines));
    testkit::Recording r;
    std::string error;
    EXPECT_TRUE(testkit::readRecording(in, r, error)) << error;
    return r;
}

void ExpectSame(const Outcome& o, const std::string& what) {
    EXPECT_EQ(o.code, 0) << what << ": " << o.Says();
    EXPECT_EQ(o.Count("\"result\":\"same\""), 1u) << what << ": " << o.Says();
}

void ExpectRefused(const Outcome& o, size_t line, const std::string& says,
                   const std::string& what) {
    EXPECT_EQ(o.code, 3) << what << ": " << o.Says();
    EXPECT_NE(o.err.find("line " + std::to_string(line) + ": "), std::string::npos)
        << what << ": " << o.err;
    EXPECT_NE(o.err.find(says), std::string::npos) << what << ": " << o.err;
    EXPECT_EQ(o.Count("\"event\":\"load\""), 0u) << what << ": a refused recording loads nothing";
}

// The recording build's own lines for what `drive` does with one instance
// over the kit's card and host.
using Drive = std::function<void(IBdaExtInterface&, testkit::SimCard&, testkit::RecordingHost&)>;

Lines Captured(const Drive& drive) {
    testkit::SimCard card;
    testkit::SimFilter filter;
    filter.addPin(testkit::inputPin(&card));
    return Recorded(&filter, [&](testkit::PluginLibrary&, IBdaExtInterface*& instance,
                                 testkit::RecordingHost& host) {
        EXPECT_NE(instance, nullptr);
        if (instance != nullptr) drive(*instance, card, host);
    });
}

// A host may pass anything where the plug-in reads nothing: the recording
// build must not read it either, or it faults on the host's thread.
TEST(RecordingBuild, ReadsNothingThePlugInLeavesUnread) {
    const testkit::UnreadablePage guard;
    ASSERT_NE(guard.as<uint8_t>(), nullptr);
    static const WCHAR kPin[] = {'1', '2', '3', '4', 0};
    const Lines lines =
        Captured([&](IBdaExtInterface& p, testkit::SimCard&, testkit::RecordingHost&) {
            ASSERT_EQ(p.EnableCi(1), 1);
            p.AnswerMmi(0, 2, guard.as<WCHAR>());  // a menu choice
            p.AnswerMmi(0, -1, kPin);              // an enquiry's answer
            p.SetService(guard.as<ServiceRecord>(), 0);
            p.OnSection(guard.as<uint8_t>(), 7);
        });
    const testkit::Recording r = Read(lines);
    struct Case {
        const char* call;
        const char* field;
        const char* recorded;
    };
    const Case cases[] = {
        {"AnswerMmi", "text", "unread"},
        {"SetService", "rec", "unread"},
        {"OnSection", "data", "unread"},
    };
    for (const Case& c : cases) {
        const testkit::Record* call = Find(r, "call", c.call);
        ASSERT_NE(call, nullptr) << c.call;
        EXPECT_EQ(call->field(c.field)->text, c.recorded) << call->text;
    }
    const testkit::Record* enquiry =
        Find(r, "call", "AnswerMmi", Find(r, "call", "AnswerMmi")->partner);
    ASSERT_NE(enquiry, nullptr);
    EXPECT_EQ(enquiry->bytes("text"), (Bytes{'1', 0, '2', 0, '3', 0, '4', 0})) << enquiry->text;
    // What was not read replays as it was recorded.
    ExpectSame(ReplayText("unread.rec", Joined(lines), {"--replay-fast"}), "unread replayed");
}

// Everything the plug-in may read of a section is in the recording, up to
// the CRC it never reads, whatever the section's own length says.
TEST(RecordingBuild, ASectionIsRecordedUpToItsCrc) {
    const Bytes pmt = testkit::PmtBuilder()
                          .programNumber(7)
                          .pcrPid(0x101)
                          .stream(0x02, 0x101, {testkit::caDescriptor(0x0B00, 0x0200)})
                          .stream(0x04, 0x102)
                          .build();
    struct Case {
        const char* name;
        Bytes passed;
    };
    Bytes trailing = pmt;
    trailing.insert(trailing.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    const Case cases[] = {{"the section as it is", pmt}, {"with bytes after it", trailing}};
    for (const Case& c : cases) {
        const Lines lines =
            Captured([&](IBdaExtInterface& p, testkit::SimCard&, testkit::RecordingHost&) {
                p.OnSection(c.passed.data(), static_cast<int32_t>(c.passed.size()));
            });
        const testkit::Recording r = Read(lines);
        const testkit::Record* section = Find(r, "call", "OnSection");
        ASSERT_NE(section, nullptr) << c.name;
        EXPECT_EQ(section->bytes("data"), Bytes(c.passed.begin(), c.passed.end() - 4)) << c.name;
    }
}

// Two host threads inside a call at once: each has its own label, and the
// replay makes their calls overlap as they did: the outer call's second
// transmission, recorded after the inner call began, is answered only once
// the replayed inner call has begun too.
TEST(RecordingBuild, OverlappingHostCallsHaveTheirOwnLabels) {
    const SatCommand diseqc =
        testkit::SatCommandBuilder().message({0xE0, 0x10, 0x38, 0xF0}).repeat(2, 0).build();
    const Lines lines =
        Captured([&](IBdaExtInterface& p, testkit::SimCard& card, testkit::RecordingHost&) {
            bool asked = false;
            // The second thread's call is made while the first is inside its
            // own, at the card: the overlap is certain, not a matter of timing.
            card.setHook([&](const testkit::RecordedCommand& c) {
                if (c.code != QORLIX_IOCTL_DISEQC_TRANSMIT || asked) return;
                asked = true;
                testkit::TkThread other([&] { p.IsCiEnabled(); });
                other.join();
            });
            EXPECT_EQ(p.SendSatCommand(&diseqc), 1);
            card.setHook(nullptr);
        });
    const testkit::Recording r = Read(lines);
    const testkit::Record* outer = Find(r, "call", "SendSatCommand");
    const testkit::Record* inner = Find(r, "call", "IsCiEnabled");
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(outer->thread, inner->thread);
    EXPECT_EQ(r.records[inner->partner].thread, inner->thread);
    const testkit::Record* second = Find(r, "cmd", "DISEQC_TRANSMIT", inner->partner);
    ASSERT_NE(second, nullptr) << Joined(lines);
    // The inner call 300 ms later: a replay at the recorded times that did
    // not hold the outer call would send its second transmission long before.
    Lines later = lines;
    for (const size_t i : {inner->line - 1, r.records[inner->partner].line - 1}) {
        std::istringstream words(later[i]);
        std::string marker, instance, time, rest;
        words >> marker >> instance >> time;
        std::getline(words, rest);
        later[i] = marker + " " + instance + " " + std::to_string(std::stoll(time) + 300) + rest;
    }
    for (const Lines& more : {Lines{"--verbose"}, Lines{"--verbose", "--replay-fast"}}) {
        const Outcome o = ReplayText("overlap.rec", Joined(later), more);
        ExpectSame(o, "overlapping calls " + more.back());
        const size_t innerCall = o.out.find("\"line\":" + std::to_string(inner->line) + ",");
        const size_t secondAnswer =
            o.out.find("\"event\":\"replay_command\",\"command\":\"DISEQC_TRANSMIT\",\"line\":" +
                       std::to_string(second->line) + ",");
        ASSERT_NE(innerCall, std::string::npos) << o.out;
        ASSERT_NE(secondAnswer, std::string::npos) << o.out;
        EXPECT_LT(innerCall, secondAnswer) << o.out;
    }
}

TEST(RecordFormat, ZeroRunsFromFourBytesOn) {
    struct Case {
        Bytes bytes;
        const char* written;
    };
    const Case cases[] = {
        {{0, 0, 0}, "3:000000"},
        {{0, 0, 0, 0}, "4:[4]"},
        {{1, 0, 0, 0, 0, 2}, "6:01[4]02"},
        {{1, 0, 0, 0, 2}, "5:0100000002"},
    };
    for (const Case& c : cases) {
        char text[64];
        RecordLine line(text, sizeof text);
        line.Bytes(c.bytes.data(), c.bytes.size());
        EXPECT_STREQ(line.Line(), c.written);
    }
}

TEST(RecordFormat, ARecordLackingAFieldIsNotTheSame) {
    const char* full = "cmd CI_ANSWER in=none out=4 entry=4:01020304 count=given";
    const char* lacking = "cmd CI_ANSWER in=none out=4 count=given";
    testkit::Record a, b;
    std::string error;
    ASSERT_TRUE(testkit::parseRecordBody(full, a, error)) << error;
    ASSERT_TRUE(testkit::parseRecordBody(lacking, b, error)) << error;
    EXPECT_FALSE(testkit::sameRecord(a, b));
    EXPECT_FALSE(testkit::sameRecord(b, a));
    EXPECT_TRUE(testkit::sameRecord(a, a));
}

// The answer the plug-in sends travels in CI_ANSWER's output buffer: the
// recording holds it, and another one is a difference at its line.
TEST(ReplayInput, AnotherAnswerSentIsADifference) {
    Lines lines = MenuRecording();
    const testkit::Recording r = Read(lines);
    const testkit::Record* answer = nullptr;
    for (const testkit::Record& x : r.records) {
        if (x.kind == "cmd" && x.name == "CI_ANSWER" &&
            x.text.find("31323334") != std::string::npos)
            answer = &x;
    }
    ASSERT_NE(answer, nullptr) << "the PIN's CI_ANSWER with its answer record";
    std::string& line = lines[answer->line - 1];
    line.replace(line.find("31323334"), 8, "31323335");
    const Outcome o = ReplayText("answer.rec", Joined(lines), {"--replay-fast"});
    EXPECT_EQ(o.code, 11) << o.Says();
    EXPECT_EQ(o.Count("\"line\":" + std::to_string(answer->line)), 1u) << o.out;
}

// A host that asks for GetInfo without a record gets none in the replay too.
TEST(ReplayInput, GetInfoWithoutARecordReplaysWithout) {
    const Lines lines =
        Captured([](IBdaExtInterface& p, testkit::SimCard&, testkit::RecordingHost&) {
            EXPECT_EQ(p.GetInfo(nullptr), 0);
            BdaExtInfo info;
            EXPECT_EQ(p.GetInfo(&info), 1);
        });
    ExpectSame(ReplayText("getinfo.rec", Joined(lines), {"--replay-fast"}), "GetInfo(null)");
}

// The worker's pace is real time even with --replay-fast: a user who stays
// in the menu is no difference, however short --timeout.
TEST(ReplayInput, ATimeoutCountsFromTheWorkersLastStep) {
    const std::string path = TempFile("menu-timeout.rec");
    Save(path, Joined(MenuRecording()));
    for (const Lines& more :
         {Lines{"--timeout", "400"}, Lines{"--timeout", "400", "--replay-fast"}})
        ExpectSame(ReplayOf(path, more), more.back());
}

// The worker's poll and the host's EnableCi(0) at once: the recording has
// the poll after the disable began; a replayed worker may do all of it, part
// of it or none before it sees the stop, and each is what the engine allows.
TEST(ReplayInput, AStoppedWorkersActsMayEndAnywhere) {
    Lines lines =
        Captured([](IBdaExtInterface& p, testkit::SimCard&, testkit::RecordingHost& host) {
            ASSERT_EQ(p.EnableCi(1), 1);
            ASSERT_EQ(p.OpenMmi(0), 1);
            // The host's two status reports, then the worker's first.
            ASSERT_TRUE(host.waitForCall(testkit::HostEntry::OnCiStatus, 3));
            p.EnableCi(0);
        });
    // The disable moved to just after OpenMmi's return, the lines numbered
    // again in their new order: the worker's poll came while it was under way.
    const testkit::Recording r = Read(lines);
    const testkit::Record* opened = Find(r, "call", "OpenMmi");
    const testkit::Record* disable = nullptr;
    for (const testkit::Record& x : r.records) {
        if (x.kind == "call" && x.name == "EnableCi" && x.number("enable") == 0) disable = &x;
    }
    ASSERT_NE(opened, nullptr);
    ASSERT_NE(disable, nullptr);
    ASSERT_NE(Find(r, "cmd", "CI_GET_MMI", opened->partner), nullptr) << Joined(lines);
    const size_t from = r.records[opened->partner].line;  // after it
    const std::string moved = lines[disable->line - 1];
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(disable->line - 1));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(from), moved);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string marker, instance, time, thread, number, rest;
        words >> marker >> instance >> time >> thread >> number;
        std::getline(words, rest);
        lines[i] =
            marker + " " + instance + " " + time + " " + thread + " " + std::to_string(i) + rest;
    }
    // Times on the host's thread must not go back: the moved line takes the
    // time of the line before it.
    {
        std::istringstream before(lines[from - 1]);
        std::string marker, instance, time;
        before >> marker >> instance >> time;
        std::istringstream words(lines[from]);
        std::string m, i, t, rest;
        words >> m >> i >> t;
        std::getline(words, rest);
        lines[from] = m + " " + i + " " + time + rest;
    }
    const std::string path = TempFile("stopped.rec");
    Save(path, Joined(lines));
    for (const Lines& more : {Lines{}, Lines{"--replay-fast"}}) {
        ExpectSame(ReplayOf(path, more), more.empty() ? "at its times" : "fast");
    }
}

// Lines out of turn, lost or from two captures, told apart by their numbers.
TEST(ReplayInput, NumberedLinesTellAGapAndAMixFromTheirOrder) {
    const Lines& whole = MenuRecording();
    const testkit::Recording r = Read(whole);
    // Two neighbours of different threads, written out of turn.
    size_t swap = 0;
    for (size_t i = 1; i + 1 < r.records.size() && swap == 0; ++i) {
        if (r.records[i].worker != r.records[i + 1].worker &&
            r.records[i].tMs == r.records[i + 1].tMs) {
            swap = r.records[i].line;
        }
    }
    ASSERT_NE(swap, 0u);
    Lines outOfTurn = whole;
    std::swap(outOfTurn[swap - 1], outOfTurn[swap]);
    ExpectSame(ReplayText("turn.rec", Joined(outOfTurn), {"--replay-fast"}), "out of turn");

    const testkit::Record* poll = Find(r, "cmd", "CI_GET_STATE");
    ASSERT_NE(poll, nullptr);
    Lines gap = whole;
    gap.erase(gap.begin() + static_cast<std::ptrdiff_t>(poll->line - 1),
              gap.begin() + static_cast<std::ptrdiff_t>(poll->line + 1));
    ExpectRefused(ReplayText("gap.rec", Joined(gap)), poll->line, "is missing", "a gap");

    // A second capture of the same instance number, line by line among the first.
    Lines mixed;
    for (size_t i = 0; i < whole.size(); ++i) {
        mixed.push_back(whole[i]);
        if (i > 0 && i < 20) mixed.push_back(whole[i]);
    }
    ExpectRefused(ReplayText("mixed.rec", Joined(mixed)), 3, "two recordings are mixed", "mixed");
}

// Each hostile input ends at once, with exit code 3 and its line.
TEST(ReplayInput, HostileRecordingsAreRefusedWithTheirLine) {
    struct Case {
        const char* name;
        Lines lines;  // after the version line
        size_t line;
        const char* says;
    };
    const std::string created = "zuvi-rec 1 0 host1 1 created host=given filter=given ok=1";
    const Case cases[] = {
        {"an answer 49.7 days after its command",
         {"zuvi-rec 1 0 host1 1 cmd DEVICE_INFO_READ in=none out=240 count=given",
          "zuvi-rec 1 4294967295 host1 2 done DEVICE_INFO_READ hr=0x00000000 out=none "
          "returned=none",
          "zuvi-rec 1 4294967295 host1 3 created host=given filter=given ok=1",
          "zuvi-rec 1 4294967295 host1 4 end lost=0"},
         2,
         "beyond --timeout"},
        {"a length of 2^40",
         {created, "zuvi-rec 1 0 host1 2 call OnSection length=1099511627776 data=null"},
         3,
         "OnSection: length="},
        {"a length of 2^32",
         {created, "zuvi-rec 1 0 host1 2 call OnSection length=4294967296 data=null"},
         3,
         "OnSection: length="},
        {"a run of 2^20 zero bytes",
         {created, "zuvi-rec 1 0 host1 2 call SendSatCommand rec=68:[1048576]"},
         3,
         "a run of 1048576 zero bytes"},
        {"a byte count of 2^20",
         {created, "zuvi-rec 1 0 host1 2 call SendSatCommand rec=1048576:[1048576]"},
         3,
         "is no byte count"},
        {"a time of 10^13 ms",
         {"zuvi-rec 1 10000000000000 host1 1 created host=given filter=given ok=1"},
         2,
         "is no time in ms"},
        {"a key given twice",
         {created, "zuvi-rec 1 0 host1 2 cmd CI_ANSWER in=none out=4 count=given count=given"},
         3,
         "count= given twice"},
        {"on=257",
         {created, "zuvi-rec 1 0 host1 2 call SetLnbPower on=257"},
         3,
         "on=257 is not a number from 0 to 255"},
        {"instance 2^32 + 1",
         {"zuvi-rec 4294967297 0 host1 1 created host=given filter=given ok=1"},
         2,
         "no instance number"},
        {"lost=2^32",
         {created, "zuvi-rec 1 0 host1 2 lost count=4294967296"},
         3,
         "count=4294967296 is not a number"},
        {"a byte that is not ASCII",
         {created, "zuvi-rec 1 0 host1 2 call OpenMmi slot=\xC3\xA9"},
         3,
         "0xC3"},
        {"a text unread where it is read",
         {created, "zuvi-rec 1 0 host1 2 call AnswerMmi slot=0 choice=-1 text=unread"},
         3,
         "where the plug-in reads it"},
        {"a service record of another size",
         {created, "zuvi-rec 1 0 host1 2 call SetService apply=1 rec=4:01020304"},
         3,
         "where the record is 1926"},
        {"a section not up to its CRC",
         {created, "zuvi-rec 1 0 host1 2 call OnSection length=12 data=4:02B00900"},
         3,
         "up to its CRC"},
        {"a line number skipped",
         {created, "zuvi-rec 1 0 host1 3 call IsCiEnabled",
          "zuvi-rec 1 0 host1 4 return IsCiEnabled result=0"},
         3,
         "line number 2 of instance 1 is missing"},
        {"a line a viewer never finished",
         {created, "zuvi-rec 1 0 host1 2 call SendSatCommand rec=68:00"},
         3,
         "68 bytes stated"},
    };
    for (const Case& c : cases) {
        Lines lines = {kVersion};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        ExpectRefused(ReplayText("hostile.rec", Joined(lines)), c.line, c.says, c.name);
    }
}

TEST(ReplayInput, OnlyARegularFileIsRead) {
#ifndef _WIN32
    const std::string fifo = TempFile("never-ends");
    std::filesystem::remove(fifo);  // a repeated run's
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const Outcome o = ReplayOf(fifo);
    EXPECT_EQ(o.code, 3) << o.Says();
    EXPECT_NE(o.err.find("not a regular file"), std::string::npos) << o.err;
#endif
    const Outcome folder = ReplayOf(".");
    EXPECT_EQ(folder.code, 3) << folder.Says();
}

// Ctrl-C while the recording is read: the run ends with 130, loading nothing.
TEST(ReplayInput, AnInterruptEndsTheReading) {
    const std::string path = TempFile("interrupted.rec");
    Save(path, Joined(MenuRecording()));
    zuvi::host::RequestInterrupt();
    const Outcome o = ReplayOf(path);
    zuvi::host::ClearInterrupt();
    EXPECT_EQ(o.code, 130) << o.Says();
    EXPECT_EQ(o.Count("\"event\":\"load\""), 0u);
}

// A debug viewer's saved log: its own columns, long lines split in
// pieces (each with the columns again), CRLF, UTF-16.
std::string ViewerLog(const Lines& lines, size_t width) {
    std::string log;
    size_t n = 0;
    for (const std::string& line : lines) {
        for (size_t at = 0; at < line.size(); at += width) {
            log += std::to_string(++n) + "\t0.0012\t[4242] " + line.substr(at, width) + "\r\n";
        }
    }
    return log;
}

std::string Utf16(const std::string& text, bool mark) {
    std::string wide = mark ? std::string("\xFF\xFE", 2) : "";
    for (const char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

TEST(ReplayInput, AViewersLogReplaysAsTheRecording) {
    const Lines& whole = MenuRecording();
    const std::string log = ViewerLog(whole, 120);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"columns and split lines", log},
        {"UTF-16 with its mark", Utf16(log, true)},
        {"UTF-16 without", Utf16(log, false)},
        {"a foreign line with the marker", "tool: zuvi-rec is on\n" + Joined(whole)},
    };
    for (const Case& c : cases) {
        const Outcome o = ReplayText("viewer.rec", c.text, {"--replay-fast"});
        ExpectSame(o, c.name);
    }
    EXPECT_GT(Read(whole).records.size(), 0u);
}

// A host started twice within one capture, or a capture begun late.
TEST(ReplayInput, TheLastCompleteRecordingIsTakenOrTheOneNamed) {
    const Lines& whole = MenuRecording();
    const Lines half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    // Complete, then the host again, cut short.
    const Outcome restarted =
        ReplayText("restarted.rec", Joined(whole) + Joined(half), {"--replay-fast"});
    ExpectSame(restarted, "restarted");
    EXPECT_EQ(restarted.Count("--replay-instance N takes another"), 1u) << restarted.out;

    const Outcome named = ReplayText("named.rec", Joined(whole), {"--replay-instance", "2"});
    EXPECT_EQ(named.code, 3) << named.Says();
    EXPECT_NE(named.err.find("no record of instance 2"), std::string::npos) << named.err;

    const Lines late(whole.begin() + 20, whole.end());
    ExpectRefused(ReplayText("late.rec", Joined(late)), 1, "capture before the host", "late");
}

// A recording of the first format (no line numbers, one host label, no
// platform results) still replays.
TEST(ReplayInput, FormatOneStillReplays) {
    Lines old;
    for (const std::string& line : MenuRecording()) {
        std::istringstream words(line);
        std::string marker, instance, time, thread, number, rest;
        words >> marker >> instance >> time >> thread >> number;
        std::getline(words, rest);
        if (testkit::recordSinceFormat3(rest)) continue;
        const size_t format = rest.find("recording format=");
        if (format != std::string::npos) rest.replace(format + 17, 1, "1");
        old.push_back(marker + " " + instance + " " + time + " " +
                      (thread == "worker" ? "worker" : "host") + rest);
    }
    ExpectSame(ReplayText("format1.rec", Joined(old), {"--replay-fast"}), "format 1");
}

}  // namespace
