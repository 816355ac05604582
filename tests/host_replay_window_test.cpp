// A replay holds a window of its recording, not all of it: what it holds
// stays small however long the recording, a record it still needs is
// never let go, and what the window cannot hold is refused with its line
// (exit code 3), before the replay where the reading can tell.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/record_window.h"
#include "sim/recording_file.h"
#include "tests/replay_runs.h"

namespace {

using namespace replay_runs;

const std::string kSampleTs = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";
const std::string kVersion = "zuvi-rec 1 0 host1 0 recording format=2 plugin=1.0.0";

// A JSON line's number under key, -1 without it.
long long NumberIn(const std::string& out, const std::string& event, const std::string& key) {
    const size_t line = out.find("\"event\":\"" + event + "\"");
    if (line == std::string::npos) return -1;
    const size_t at = out.find("\"" + key + "\":", line);
    if (at == std::string::npos) return -1;
    return std::stoll(out.substr(at + key.size() + 3));
}

// `pairs` host calls that need no device command, numbered from `first`,
// at `ms`.
Lines HostCalls(size_t pairs, size_t first, const std::string& ms = "1") {
    Lines lines;
    for (size_t i = 0; i < pairs; ++i) {
        const std::string head = "zuvi-rec 1 " + ms + " host1 ";
        lines.push_back(head + std::to_string(first++) + " call IsCiEnabled");
        lines.push_back(head + std::to_string(first++) + " return IsCiEnabled result=0");
    }
    return lines;
}

// `reads` state reads of the worker's, each with its answer, numbered from `first`.
Lines WorkerReads(size_t reads, size_t first) {
    Lines lines;
    for (size_t i = 0; i < reads; ++i) {
        const std::string head = "zuvi-rec 1 1 worker ";
        lines.push_back(head + std::to_string(first++) +
                        " cmd CI_GET_STATE in=none out=20 count=given");
        lines.push_back(head + std::to_string(first++) +
                        " done CI_GET_STATE hr=0x00000000 out=20:01[19] returned=20");
    }
    return lines;
}

// A recording with `pairs` host calls after a creation without commands.
std::string HandMade(size_t pairs) {
    Lines lines = {kVersion, "zuvi-rec 1 0 host1 1 created host=given filter=given ok=1"};
    const Lines calls = HostCalls(pairs, 2);
    lines.insert(lines.end(), calls.begin(), calls.end());
    const size_t next = 2 + calls.size();
    lines.push_back("zuvi-rec 1 1 host1 " + std::to_string(next) + " call Destroy");
    lines.push_back("zuvi-rec 1 1 host1 " + std::to_string(next + 1) + " end lost=0");
    return Joined(lines);
}

// A real creation (the recording build's), then many host calls: what the
// replay holds at once must not grow with them.
TEST(ReplayWindow, ALongRecordingReplaysHoldingAFewRecords) {
    const std::string small = TempFile("creation.rec");
    const Outcome recorded = RunHost({"--ts", kSampleTs, "--mmi", "none", "--record", small});
    ASSERT_EQ(recorded.code, 0) << recorded.Says();
    Lines lines;
    {
        std::ifstream in(small, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            if (line.find(" created ") != std::string::npos) break;
        }
    }
    ASSERT_FALSE(lines.empty());
    ASSERT_NE(lines.back().find(" created "), std::string::npos) << Joined(lines);
    // Times go on from creation's end.
    std::istringstream created(lines.back());
    std::string marker, instance, ms;
    created >> marker >> instance >> ms;
    constexpr size_t kPairs = 20000;
    const Lines calls = HostCalls(kPairs, lines.size(), ms);
    lines.insert(lines.end(), calls.begin(), calls.end());
    const size_t next = lines.size();
    const std::string head = "zuvi-rec 1 " + ms + " host1 ";
    lines.push_back(head + std::to_string(next) + " call Destroy");
    lines.push_back(head + std::to_string(next + 1) + " end lost=0");
    const Outcome o = ReplayText("long.rec", Joined(lines), {"--replay-fast"});
    ASSERT_EQ(o.code, 0) << o.Says();
    EXPECT_EQ(NumberIn(o.out, "replay_end", "calls"), static_cast<long long>(kPairs + 2)) << o.out;
    const long long held = NumberIn(o.out, "replay_end", "most_held");
    EXPECT_GT(held, 0) << o.out;
    // Creation's records and a call or two: nothing of the calls behind.
    EXPECT_LT(held, static_cast<long long>(lines.size()) / 100) << o.out;
}

testkit::RecordingSummary Survey(const std::string& text) {
    std::istringstream in(text);
    testkit::RecordingSummary summary;
    std::string error;
    EXPECT_TRUE(testkit::surveyRecording(in, summary, error)) << error;
    return summary;
}

testkit::RecordingInput InputOf(const std::string& text) {
    return [text]() -> std::unique_ptr<std::istream> {
        return std::make_unique<std::istringstream>(text);
    };
}

TEST(ReplayWindow, HoldsWhatIsNeededAndRefusesMore) {
    constexpr size_t kMost = testkit::RecordWindow::kMaxRecords;
    const std::string text = HandMade(kMost / 2 + 100);
    const testkit::RecordingSummary summary = Survey(text);
    ASSERT_GT(summary.count, kMost + 100);
    {
        testkit::RecordWindow window(InputOf(text), summary, {}, {});
        const testkit::Record* first = window.at(0);
        ASSERT_NE(first, nullptr) << window.failure();
        EXPECT_EQ(first->kind, "recording");
        // A call's return is its partner, and the return's the call.
        EXPECT_EQ(window.partnerOf(2), 3u);
        EXPECT_EQ(window.at(3)->partner, 2u);
        // A lookahead stops short of what the replay may need.
        constexpr size_t kAhead = testkit::RecordWindow::kLookahead;
        EXPECT_NE(window.peek(kAhead - 1), nullptr);
        EXPECT_EQ(window.peek(kAhead), nullptr);
        EXPECT_NE(window.at(kAhead), nullptr) << window.failure();
        // Looking beyond what it may hold is no failure; needing it is.
        EXPECT_EQ(window.peek(kMost + 10), nullptr);
        EXPECT_TRUE(window.failure().empty()) << window.failure();
        EXPECT_EQ(window.at(kMost + 10), nullptr);
        EXPECT_EQ(window.failure().rfind("line 1: ", 0), 0u) << window.failure();
        EXPECT_NE(window.failure().find("more than a replay holds"), std::string::npos)
            << window.failure();
    }
    {
        testkit::RecordWindow window(InputOf(text), summary, {}, {});
        ASSERT_NE(window.at(300), nullptr);
        window.release(200);
        EXPECT_EQ(window.base(), 200u);
        EXPECT_EQ(window.peek(199), nullptr) << "a record let go is still held";
        const testkit::Record* later = window.at(200 + kMost - 1);
        ASSERT_NE(later, nullptr) << window.failure();
        EXPECT_EQ(later->line, 200 + kMost);  // the file's lines count from 1
        EXPECT_LE(window.mostHeld(), kMost);
    }
}

// A command and its answer further apart than the window holds between
// them: refused by the reading, at the command's line, before any replay.
TEST(ReplayWindow, AnAnswerFarFromItsCommandIsRefused) {
    struct Case {
        size_t between;  // records between the command and its answer
        bool accepted;
    };
    const size_t most = testkit::kRecordMaxAnswerDistance;
    const Case cases[] = {{most - 2, true}, {most - 1, true}, {most, false}, {most + 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        Lines lines = {kVersion, "zuvi-rec 1 0 host1 1 created host=given filter=given ok=1",
                       "zuvi-rec 1 0 host1 2 cmd DEVICE_INFO_READ in=none out=240 count=given"};
        // Odd counts end with one unanswered-in-time call of the worker's thread.
        const Lines reads = WorkerReads(c.between / 2, 3);
        lines.insert(lines.end(), reads.begin(), reads.end());
        size_t next = 3 + reads.size();
        if (c.between % 2 != 0) {
            lines.push_back("zuvi-rec 1 1 worker " + std::to_string(next++) +
                            " notify StartSectionFilter pid=16 program=1");
        }
        lines.push_back("zuvi-rec 1 1 host1 " + std::to_string(next++) +
                        " done DEVICE_INFO_READ hr=0x00000000 out=none returned=none");
        if (c.between % 2 != 0) {
            lines.push_back("zuvi-rec 1 1 worker " + std::to_string(next++) +
                            " notified StartSectionFilter result=1");
        }
        lines.push_back("zuvi-rec 1 1 host1 " + std::to_string(next) + " end lost=0");
        std::istringstream in(Joined(lines));
        testkit::RecordingSummary summary;
        std::string error;
        EXPECT_EQ(testkit::surveyRecording(in, summary, error), c.accepted) << error;
        if (c.accepted) continue;
        EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
        EXPECT_NE(error.find("records later"), std::string::npos) << error;
        // The replay refuses it as it refuses any recording that cannot be right.
        const Outcome o = ReplayText("far.rec", Joined(lines));
        EXPECT_EQ(o.code, 3) << o.Says();
        EXPECT_NE(o.err.find("line 3: "), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("\"event\":\"load\""), std::string::npos) << o.out;
    }
}

// More records awaiting their answers at once than any plug-in leaves
// open: refused at the first one too many, whatever comes after.
TEST(ReplayWindow, TooManyOpenRecordsAreRefused) {
    Lines lines = {kVersion, "zuvi-rec 1 0 host1 1 created host=given filter=given ok=1"};
    const size_t first = 2;
    for (size_t i = 0; i <= testkit::kRecordMaxOpen; ++i) {
        lines.push_back("zuvi-rec 1 1 worker " + std::to_string(first + i) +
                        " cmd CI_GET_STATE in=none out=20 count=given");
    }
    const Outcome o = ReplayText("open.rec", Joined(lines));
    EXPECT_EQ(o.code, 3) << o.Says();
    const size_t tooMany = first + testkit::kRecordMaxOpen + 1;  // its line in the file
    EXPECT_NE(o.err.find("line " + std::to_string(tooMany) + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("awaiting their answers"), std::string::npos) << o.err;
}

}  // namespace
