// The platform's results in a recording: a wake event or a worker thread
// that could not be made, the clock by which the worker gave a section
// request up, the pauses between DiSEqC repeats. A replay answers each as
// recorded (natively through the platform's seams, under Wine through the
// plug-in's import table) and compares the plug-in's calls; each result
// edited shows as a difference where the plug-in then did otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "platform/platform.h"
#include "sim/builders.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/tk_lock.h"
#include "testkit/plugin_rig.h"
#include "testkit/service_record_builder.h"
#include "tools/bdaext-host/cli/simulator.h"
#include "tools/bdaext-host/host/debug_capture.h"

#ifndef _WIN32
#include "platform/seams.h"
#include "testkit/worker_stepper.h"
#endif

namespace {

using Lines = std::vector<std::string>;


// One line of a recording, its columns apart.
struct Column {
    std::string instance, time, thread, number, body;
};

Column ColumnsOf(const std::string& line) {
    std::istringstream words(line.substr(line.find("zuvi-rec ")));
    Column c;
    std::string marker;
    words >> marker >> c.instance >> c.time >> c.thread >> c.number;
    std::getline(words, c.body);
    c.body.erase(0, c.body.find_first_not_of(' '));
    return c;
}

std::string LineOf(const Column& c) {
    return "zuvi-rec " + c.instance + " " + c.time + " " + c.thread + " " + c.number + " " + c.body;
}

// The record lines only, numbered again from 0 in their order.
Lines Renumbered(const Lines& lines) {
    Lines out;
    for (const std::string& line : lines) {
        if (line.find("zuvi-rec ") == std::string::npos) continue;
        Column c = ColumnsOf(line);
        c.number = std::to_string(out.size());
        out.push_back(LineOf(c));
    }
    return out;
}

// A run of the recording build on the kit's card and host: `host` creates
// the instance and does what a host does; the rig destroys it after.
Lines Recorded(const std::function<void(testkit::PluginRig&)>& host) {
    Lines captured;
    testkit::TkMutex mutex;  // natively each line comes on the thread that wrote it
    {
        zuvi::host::DebugCapture capture([&](const std::string& line) {
            testkit::TkLockGuard held(mutex);
            if (line.find("zuvi-rec ") != std::string::npos) captured.push_back(line);
        });
        EXPECT_TRUE(capture.active());
        testkit::PluginRig rig(false, testkit::defaultRecordingPluginPath());
        EXPECT_TRUE(rig.library.loaded()) << rig.library.error();
        host(rig);
        rig.destroy();
        capture.Drain();
    }
    return captured;
}

testkit::Recording Parsed(const Lines& lines) {
    testkit::Recording recording;
    std::string error;
    EXPECT_TRUE(testkit::readRecordingLines(lines, recording, error)) << error;
    return recording;
}

// The line (from 1) of the n-th record (from 0) whose text begins so.
size_t LineWith(const Lines& lines, const std::string& body, size_t n = 0) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ColumnsOf(lines[i]).body.rfind(body, 0) == 0 && n-- == 0) return i + 1;
    }
    ADD_FAILURE() << "no record '" << body << "'";
    return 0;
}

void SetBody(Lines& lines, size_t line, const std::string& body) {
    Column c = ColumnsOf(lines.at(line - 1));
    c.body = body;
    lines[line - 1] = LineOf(c);
}

struct Replayed {
    int code = -1;
    std::string err;
    Lines events;  // JSON lines

    std::string Of(const std::string& event, const std::string& key) const {
        for (const std::string& e : events) {
            if (e.find("\"event\":\"" + event + "\"") == std::string::npos) continue;
            const std::string k = "\"" + key + "\":";
            const size_t at = e.find(k);
            if (at == std::string::npos) return "";
            const size_t start = at + k.size() + (e[at + k.size()] == '"' ? 1 : 0);
            return e.substr(start, e.find_first_of(",}\"", start) - start);
        }
        return "";
    }
};

Replayed Replay(const Lines& lines, const std::string& name, Lines options = {"--replay-fast"}) {
    // Of this process's: two runs of the program at once keep apart.
    const std::string path =
        "host_replay_platform_test." + std::to_string(GetCurrentProcessId()) + "." + name + ".rec";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) out << line << '\n';
    }
    options.insert(options.begin(), {"--json", "--replay", path});
    std::ostringstream out, err;
    Replayed r;
    r.code = zuvi::host::RunHostSimulator(options, out, err);
    r.err = err.str();
    std::istringstream events(out.str());
    for (std::string e; std::getline(events, e);) r.events.push_back(e);
    std::remove(path.c_str());
    return r;
}

void ExpectSame(const Replayed& r, const std::string& what) {
    EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.Of("replay_end", "result"), "same") << what;
}

void ExpectDifferenceAt(const Replayed& r, size_t line, const std::string& what) {
    EXPECT_EQ(r.code, 11) << what << "\n" << r.err;
    EXPECT_EQ(r.Of("replay_difference", "line"), std::to_string(line))
        << what << ": " << r.Of("replay_difference", "message") << "\n"
        << r.err;
}

const ServiceRecord kService =
    testkit::ServiceRecordBuilder().programNumber(3).pmtPid(0x100).build();

const SatCommand kRepeatedDiseqc =
    testkit::SatCommandBuilder().message({0xE0, 0x10, 0x38, 0xF0}).repeat(3, 100).build();

// A DiSEqC message sent three times, then CI enabled and asked after, and
// a service tuned whose section request the worker has started.
const Lines& Session() {
    static const Lines lines = Recorded([](testkit::PluginRig& rig) {
        ASSERT_NE(rig.create(), nullptr);
        EXPECT_EQ(rig.instance->SendSatCommand(&kRepeatedDiseqc), 1);
        EXPECT_EQ(rig.instance->EnableCi(1), 1);
        EXPECT_EQ(rig.instance->IsCiEnabled(), 1);
        rig.instance->SetService(&kService, 1);
        EXPECT_TRUE(rig.host.waitForCall(testkit::HostEntry::StartSectionFilter));
    });
    return lines;
}

// The session's creation, then the given records on the creating thread,
// each at creation's end: a recording the plug-in writes when a creation of
// the platform fails (the native tests below check that it does).
Lines CreationThen(bool eventMade, const Lines& bodies) {
    Lines lines;
    const Lines& session = Session();
    size_t i = 0;
    for (; i < session.size(); ++i) {
        lines.push_back(session[i]);
        if (ColumnsOf(session[i]).body.rfind("created ", 0) == 0) break;
    }
    if (!eventMade) SetBody(lines, LineWith(lines, "os CreateEventW"), "os CreateEventW ok=0");
    Column tail = ColumnsOf(lines.back());
    for (const std::string& body : bodies) {
        tail.body = body;
        lines.push_back(LineOf(tail));
    }
    tail.body = "end lost=0";
    lines.push_back(LineOf(tail));
    return Renumbered(lines);
}

const Lines kEnablingRefused = {"call EnableCi enable=1", "return EnableCi result=0",
                                "call IsCiEnabled", "return IsCiEnabled result=0", "call Destroy"};
const Lines kThreadNotMade = {"call EnableCi enable=1",  "os CreateThread ok=0",
                              "return EnableCi result=1", "call IsCiEnabled",
                              "return IsCiEnabled result=0", "call Destroy"};

TEST(ReplayPlatform, ASessionRecordsThePlatformsResultsAndReplaysThem) {
    const Lines& session = Session();
    const testkit::Recording r = Parsed(session);
    EXPECT_EQ(r.format, 3);
    EXPECT_GT(LineWith(session, "os CreateEventW ok=1"), LineWith(session, "recording "));
    EXPECT_LT(LineWith(session, "os CreateEventW ok=1"), LineWith(session, "cmd DEVICE_INFO_READ"));
    EXPECT_GT(LineWith(session, "os CreateThread ok=1"), LineWith(session, "call EnableCi"));
    // Two pauses between three transmissions, each before the next one.
    EXPECT_GT(LineWith(session, "os Sleep ms=100", 1), LineWith(session, "cmd DISEQC_TRANSMIT", 1));
    EXPECT_LT(LineWith(session, "os Sleep ms=100", 1), LineWith(session, "cmd DISEQC_TRANSMIT", 2));
    // The worker reads the clock as it starts and as it wakes.
    EXPECT_EQ(ColumnsOf(session[LineWith(session, "os GetTickCount", 1) - 1]).thread, "worker");
    EXPECT_LT(LineWith(session, "os GetTickCount", 1),
              LineWith(session, "notify StartSectionFilter"));

    const Replayed fast = Replay(session, "session");
    ExpectSame(fast, "--replay-fast");
    EXPECT_EQ(fast.Of("replay_end", "pauses_not_taken"), "2") << "a pause slept with --replay-fast";
    const Replayed timed = Replay(session, "session", {});
    ExpectSame(timed, "at the recorded times");
    EXPECT_EQ(timed.Of("replay_end", "pauses_not_taken"), "0");
}

TEST(ReplayPlatform, AnEditedPauseIsADifferenceAtItsLine) {
    Lines edited = Session();
    const size_t pause = LineWith(edited, "os Sleep ms=100", 1);
    SetBody(edited, pause, "os Sleep ms=150");
    ExpectDifferenceAt(Replay(edited, "pause"), pause, "a pause of 150 ms recorded");
}

// A failed creation is an input: replayed as recorded, the plug-in does as
// it did; edited, the plug-in does otherwise where the result decides it.
TEST(ReplayPlatform, FailedCreationsReplayAsRecordedAndEditedDiffer) {
    const Lines eventFailed = CreationThen(false, kEnablingRefused);
    const Lines threadFailed = CreationThen(true, kThreadNotMade);
    ExpectSame(Replay(eventFailed, "event_failed"), "the wake event not made");
    ExpectSame(Replay(threadFailed, "thread_failed"), "the worker's thread not made");

    // A wake event made: enabling makes a thread where the recording's
    // refused, before its return.
    Lines eventMade = eventFailed;
    SetBody(eventMade, LineWith(eventMade, "os CreateEventW"), "os CreateEventW ok=1");
    ExpectDifferenceAt(Replay(eventMade, "event_made"),
                       LineWith(eventMade, "return EnableCi result=0"), "the wake event edited");

    // The session's event edited to have failed: enabling makes no thread.
    Lines sessionWithout = Session();
    SetBody(sessionWithout, LineWith(sessionWithout, "os CreateEventW"), "os CreateEventW ok=0");
    ExpectDifferenceAt(Replay(sessionWithout, "session_without_event"),
                       LineWith(sessionWithout, "os CreateThread"),
                       "the session's wake event edited");

    // A thread made: CI reads as enabled. What its worker does before the
    // host's next call is no difference: a recorded worker may have been
    // stopped before it began.
    Lines threadMade = threadFailed;
    SetBody(threadMade, LineWith(threadMade, "os CreateThread"), "os CreateThread ok=1");
    ExpectDifferenceAt(Replay(threadMade, "thread_made"),
                       LineWith(threadMade, "return IsCiEnabled result=0"),
                       "the worker's thread edited");
}

// Formats 1 and 2 hold no platform results: the replay's platform is the
// system's, as it was for them; a platform record in one is refused.
TEST(ReplayPlatform, OlderFormatsReplayWithoutPlatformResults) {
    Lines format2;
    for (const std::string& line : Session()) {
        Column c = ColumnsOf(line);
        if (testkit::recordSinceFormat3(c.body)) continue;
        const size_t format = c.body.find("recording format=");
        if (format != std::string::npos) c.body.replace(format + 17, 1, "2");
        format2.push_back(LineOf(c));
    }
    format2 = Renumbered(format2);
    Lines format1;
    for (const std::string& line : format2) {
        Column c = ColumnsOf(line);
        const size_t format = c.body.find("recording format=");
        if (format != std::string::npos) c.body.replace(format + 17, 1, "1");
        format1.push_back("zuvi-rec " + c.instance + " " + c.time + " " +
                          (c.thread == "worker" ? "worker" : "host") + " " + c.body);
    }
    ExpectSame(Replay(format2, "format2"), "format 2");
    ExpectSame(Replay(format1, "format1"), "format 1");

    Lines mixed = format2;
    Column pause = ColumnsOf(mixed.back());
    pause.body = "os Sleep ms=100";
    mixed.insert(mixed.end() - 1, LineOf(pause));
    const Replayed refused = Replay(Renumbered(mixed), "mixed");
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_NE(refused.err.find("os Sleep in a format 2 recording"), std::string::npos)
        << refused.err;
}

#ifndef _WIN32

// Natively the seams fail a creation of the recording build's: it writes
// what CreationThen makes of the session.
BOOL AlwaysFails(void*) { return TRUE; }

std::vector<std::string> Bodies(const Lines& lines) {
    std::vector<std::string> bodies;
    for (const testkit::Record& r : Parsed(lines).records) bodies.push_back(r.text);
    return bodies;
}

TEST(ReplayPlatform, TheRecordingBuildWritesItsFailedCreations) {
    const Lines eventFailed = Recorded([](testkit::PluginRig& rig) {
        ZuviSetCreateEventFault(&AlwaysFails, nullptr);
        rig.create();
        ZuviSetCreateEventFault(nullptr, nullptr);
        ASSERT_NE(rig.instance, nullptr) << "creation goes on without the event";
        EXPECT_EQ(rig.instance->EnableCi(1), 0);
        EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
    });
    EXPECT_EQ(Bodies(eventFailed), Bodies(CreationThen(false, kEnablingRefused)));
    ExpectSame(Replay(eventFailed, "recorded_event_failed"), "the recorded failed event");

    const Lines threadFailed = Recorded([](testkit::PluginRig& rig) {
        ASSERT_NE(rig.create(), nullptr);
        ZuviSetCreateThreadFault(&AlwaysFails, nullptr);
        EXPECT_EQ(rig.instance->EnableCi(1), 1);
        ZuviSetCreateThreadFault(nullptr, nullptr);
        EXPECT_EQ(rig.instance->IsCiEnabled(), 0);
    });
    EXPECT_EQ(Bodies(threadFailed), Bodies(CreationThen(true, kThreadNotMade)));
    ExpectSame(Replay(threadFailed, "recorded_thread_failed"), "the recorded failed thread");
}

constexpr DWORD kStartTick = 5000;
constexpr DWORD kCycleMs = 200;
constexpr uint32_t kGiveUpMs = 60000;

// A section request that no section answers, its 60 seconds passed on the
// stepper's clock one worker cycle at a time: the worker gives it up.
const Lines& GiveUp() {
    static const Lines lines = [] {
        testkit::WorkerStepper stepper(kStartTick);
        return Recorded([&](testkit::PluginRig& rig) {
            ASSERT_NE(rig.create(), nullptr);
            ASSERT_EQ(rig.instance->EnableCi(1), 1);
            ASSERT_TRUE(stepper.awaitHeld());
            rig.instance->SetService(&kService, 1);
            ASSERT_TRUE(stepper.step());
            ASSERT_EQ(rig.host.count(testkit::HostEntry::StartSectionFilter), 1u);
            for (int cycle = 0; cycle < 2 * static_cast<int>(kGiveUpMs / kCycleMs) &&
                                rig.host.count(testkit::HostEntry::StopSectionFilter) == 0;
                 ++cycle) {
                stepper.setTick(stepper.tickNow() + kCycleMs);
                ASSERT_TRUE(stepper.step());
            }
            ASSERT_EQ(rig.host.count(testkit::HostEntry::StopSectionFilter), 1u);
            stepper.release();
        });
    }();
    return lines;
}

// The worker's reads of the clock, by line, with their values.
std::vector<std::pair<size_t, uint32_t>> WorkerReads(const Lines& lines) {
    std::vector<std::pair<size_t, uint32_t>> reads;
    for (const testkit::Record& r : Parsed(lines).records) {
        if (r.kind == "os" && r.name == "GetTickCount" && r.worker) {
            reads.emplace_back(r.line, static_cast<uint32_t>(r.number("ms")));
        }
    }
    return reads;
}

TEST(ReplayPlatform, AGiveUpReplaysOnTheRecordedClock) {
    const Lines& lines = GiveUp();
    const size_t stop = LineWith(lines, "notify StopSectionFilter");
    const auto reads = WorkerReads(lines);
    ASSERT_GT(reads.size(), kGiveUpMs / kCycleMs);
    // The wake that started the request, and the read that gave it up.
    const auto wake = std::find_if(reads.begin(), reads.end(), [&](const auto& read) {
        return read.first > LineWith(lines, "call SetService");
    });
    ASSERT_NE(wake, reads.end());
    const auto deciding = std::find_if(reads.rbegin(), reads.rend(),
                                       [&](const auto& read) { return read.first < stop; });
    ASSERT_GT(deciding->second - wake->second, kGiveUpMs);
    ASSERT_GT(std::stoll(ColumnsOf(lines.back()).time), static_cast<long long>(kGiveUpMs));

    // Replayed at once: the recorded minute passes on the recorded clock,
    // not in the worker's real waits.
    const Replayed fast = Replay(lines, "give_up");
    ExpectSame(fast, "the give-up, --replay-fast");
    EXPECT_GT(std::stol(fast.Of("replay_end", "worker_waits_cut")),
              static_cast<long>(kGiveUpMs / kCycleMs / 2));

    struct Edit {
        const char* name;
        size_t line;
        uint32_t ms;
    };
    const Edit edits[] = {
        // Not past the minute: the recorded give-up does not come.
        {"the deciding read at 59 s", deciding->first, wake->second + 59000},
        // The read before it already past: the give-up comes a cycle early.
        {"the read before it at 61 s", (deciding + 1)->first, wake->second + 61000},
    };
    for (const Edit& e : edits) {
        Lines edited = lines;
        SetBody(edited, e.line, "os GetTickCount ms=" + std::to_string(e.ms));
        ExpectDifferenceAt(Replay(edited, "give_up_edited"), e.line, e.name);
    }
}

#endif

}  // namespace
