// Recordings of a host that calls from two threads (or one) while its
// demultiplexer delivers sections from another. Between its acts the plug-in takes steps
// no record shows (a request id stored, the mailbox taken, a withdrawal); a
// replay must put its threads where the recording says those steps fell,
// however its own threads happen to be scheduled, and still see a real
// difference.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/replay_runs.h"

namespace {

const std::string kRecordings = std::string(ZUVI_SOURCE_ROOT) + "/tests/recordings/";

struct Case {
    const char* file;
    const char* shows;
};

// Each of these replayed with a difference on the replay before the order
// of threads was kept, on most runs or on every one.
const Case kCases[] = {
    {"zap-stops-the-stored-request.rec",
     "a zap stops the request the worker has just stored: the worker stores it first"},
    {"zap-with-two-threads.rec", "a zap stops a stored request while the other thread calls"},
    {"worker-between-calls.rec",
     "a withdrawal stops the request the worker found pending, and a section's CA PMT is "
     "served between two calls"},
    {"destroyed-as-the-worker-wakes.rec",
     "destruction's stop is posted before the worker that woke takes its mailbox"},
    {"stop-replaces-a-post.rec", "a stop replaces a post the worker has not taken"},
    {"destroyed-while-the-worker-asks.rec",
     "one host thread destroys the instance while the worker asks for a section: the worker, "
     "raced by the withdrawal, stops the request itself before it is retired"},
};

class ConcurrentRecording : public testing::TestWithParam<Case> {};

// Rounds, because a false difference of this kind comes from the replay's
// own scheduling: a single lucky run proves nothing.
TEST_P(ConcurrentRecording, ReplaysAsItRanEveryTime) {
    const std::string path = kRecordings + GetParam().file;
    for (int round = 0; round < 5; ++round) {
        const replay_runs::Outcome replay = replay_runs::ReplayOf(path, {"--replay-fast"});
        ASSERT_EQ(replay.code, 0) << GetParam().shows << " (round " << round << ")\n"
                                  << replay.Says();
        EXPECT_EQ(replay.Count("\"event\":\"replay_end\""), 1u) << replay.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ConcurrentRecording, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.file; *c != '.'; ++c) {
                                 if (*c != '-') name += *c;
                             }
                             return name;
                         });

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The holds that keep the order never excuse the plug-in: a zap recorded to
// have stopped another request is still the plug-in doing otherwise, at
// that line, and within the time-out.
TEST(ConcurrentRecordingEdited, AnotherRequestStoppedDiffersAtItsLine) {
    std::string text = Read(kRecordings + "zap-stops-the-stored-request.rec");
    const std::string stop = "host1 57 notify StopSectionFilter request=1\n";
    const size_t at = text.find(stop);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, stop.size(), "host1 57 notify StopSectionFilter request=2\n");
    const replay_runs::Outcome replay = replay_runs::ReplayText(
        "edited-stop.rec", text, {"--replay-fast", "--timeout", "2000"});
    EXPECT_EQ(replay.code, 11) << replay.Says();
    EXPECT_NE(replay.err.find("line 60 of"), std::string::npos) << replay.err;
}

}  // namespace
