// The host simulator end to end, in this process: the real plug-in loaded
// through its exports, the sample stream, the CAM's menus walked and DiSEqC
// sent, checked on the JSON events a user would read. The same program runs
// natively and under Wine against the DLL, with the same expectations, so
// both builds give the same event stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/bdaext-host/cli/simulator.h"

#ifdef _WIN32
#include <process.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#endif

#include "sim/plugin_loader.h"
#include "sim/tk_thread.h"
#include "tools/bdaext-host/cli/options.h"
#include "tools/bdaext-host/input/input_source.h"
#include "tools/ts/program_scan.h"
#include "tools/ts/stream_writer.h"
#include "tools/ts/tables.h"
#include "zuvi_version.h"

#ifndef _WIN32
// POSIX leaves the declaration of environ to the program. Spawn hands it to posix_spawn so that
// the child process runs with the environment of this test.
extern "C" char** environ;
#endif

namespace {

using zuvi::host::RunHostSimulator;

// Defined ahead of kMainJob because objects of one file are initialised from top to bottom:
// kMainJob copies this path while the program starts, and would copy an unconstructed string if it
// stood first.
const std::string kSample = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";

// Result of one simulator run. events and times are filled together, one entry of both per output
// line, so times[i] belongs to events[i]; TimesWith depends on that. The clock value is held apart
// because it changes from run to run, while the rest of a line can be compared as a whole string.
struct SimRun {
    int code = -1;
    std::vector<std::string> events;  // JSON lines without "t_ms"
    std::vector<int64_t> times;
    std::string err;

    // The events whose line contains every fragment, in order.
    std::vector<std::string> With(const std::vector<std::string>& fragments) const {
        // Fragments are plain substrings and may occur in any order in the line. A fragment that
        // ends in a number therefore also matches a longer number: "program":3 is found in
        // "program":3401 too, so a test on such a stream needs the comma or brace behind the
        // number as well. An empty fragment list returns the whole event list.
        std::vector<std::string> found;
        for (const std::string& e : events) {
            bool all = true;
            for (const std::string& f : fragments) all = all && e.find(f) != std::string::npos;
            if (all) found.push_back(e);
        }
        return found;
    }
    std::vector<int64_t> TimesWith(const std::string& fragment) const {
        std::vector<int64_t> found;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].find(fragment) != std::string::npos) found.push_back(times[i]);
        }
        return found;
    }
    // The value of "event" of each line.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const std::string& e : events) {
            // The text between this key and the next quote is the name: {"event":"load"} gives
            // load. One name is pushed per line, so an index into the result is also an index into
            // events, which DebuggerLinesAreEvents relies on.
            const std::string key = "\"event\":\"";
            const size_t start = e.find(key) + key.size();
            names.push_back(e.substr(start, e.find('"', start) - start));
        }
        return names;
    }
};

// Runs the simulator inside the test process and turns its output into a SimRun. The --json switch
// goes in front of the given arguments, since the loop below parses each output line as an event.
// `input` replaces standard input; left empty, it gives end of input at the first read.
SimRun Simulate(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "--json");
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    zuvi::host::HostIo io;
    io.in = &in;
    SimRun run;
    run.code = RunHostSimulator(args, out, err, io);
    run.err = err.str();
    std::istringstream lines(out.str());
    std::string line;
    const std::string prefix = "{\"t_ms\":";
    while (std::getline(lines, line)) {
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns a SimRun. A line that is not a JSON event fails the calling test
        // here, with the line as the message.
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        // The first comma ends the time. A line such as {"t_ms":12,"event":"load"} becomes the
        // time 12, read from character 8 up to the comma, and the event {"event":"load"}, with the
        // opening brace put back.
        const size_t comma = line.find(',');
        run.times.push_back(std::strtoll(line.c_str() + prefix.size(), nullptr, 10));
        std::string event = "{";
        event += line.substr(comma + 1);
        run.events.push_back(event);
    }
    return run;
}

std::string PluginBeside(const std::string& file) {
#ifdef _WIN32
    return testkit::programDirectory() + "\\" + file;
#else
    return testkit::programDirectory() + "/" + file;
#endif
}

// Replaces the whole content of a file. Binary mode keeps Windows from turning a 0x0A byte into
// two, and trunc lets the regression tests write a shorter text over a longer one. The ASSERT
// returns from this function alone: the calling test is marked as failed but runs on.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

using Bytes = std::vector<uint8_t>;

// A section on its PID, as a broadcast repeats it.
struct Piece {
    // The section is complete as serialized, its CRC included, so a test can damage one by
    // changing its last byte, as SummarisesRepeatedWarnings does.
    uint16_t pid;
    Bytes section;
};

// The pieces in order, `rounds` times, each round closed by a null packet;
// null packets after them up to the five a reader takes for a stream.
Bytes StreamOf(const std::vector<Piece>& pieces, int rounds = 3) {
    // One writer makes the whole stream so that the continuity counters run on from round to
    // round; a writer per round would start them afresh, which reads as lost packets. With one
    // short section and one round the result is a section packet, its null packet and three more
    // nulls: 5 packets, 940 bytes.
    zuvi::ts::TsWriter w;
    for (int round = 0; round < rounds; ++round) {
        for (const Piece& p : pieces) w.Sections(p.pid, {p.section});
        w.NullPackets(1);
    }
    while (w.bytes().size() < 5 * 188) w.NullPackets(1);
    return w.bytes();
}

Bytes VersionedPatOf(uint8_t version, std::vector<zuvi::ts::PatProgram> programs) {
    // The transport_stream_id 7 is the one SdtOf writes too, so that the SDT describes the same
    // transport stream as the PAT. Tests of --follow raise the version with each changed program
    // list, as a broadcast does.
    zuvi::ts::Pat pat;
    pat.transport_stream_id = 7;
    pat.version = version;
    pat.programs = std::move(programs);
    return zuvi::ts::SerializePat(pat);
}

Bytes PatOf(std::vector<zuvi::ts::PatProgram> programs) {
    return VersionedPatOf(0, std::move(programs));
}

// A scrambled program: video on `first_pid`, then `audio` MPEG audio streams.
zuvi::ts::Pmt ProgramPmt(uint16_t number, uint16_t first_pid, int audio, uint8_t version = 0) {
    // The PIDs follow from first_pid: with 0x0200 and two audio streams, video and PCR are on
    // 0x0200, audio on 0x0201 and 0x0202. The program and the video have a CA descriptor, the
    // audio streams have none. A test that needs something else adds streams or descriptors to the
    // returned Pmt before serializing it.
    zuvi::ts::Pmt pmt;
    pmt.program_number = number;
    pmt.version = version;
    pmt.pcr_pid = first_pid;
    pmt.program_descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0200)};
    pmt.streams.push_back({0x1B, first_pid, {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0201)}});
    for (int i = 0; i < audio; ++i) {
        // The sum is an int after promotion, and a braced initialiser refuses to narrow it to the
        // 16-bit PID without the cast.
        pmt.streams.push_back({0x04, static_cast<uint16_t>(first_pid + 1 + i), {}});
    }
    return pmt;
}

Bytes PmtOf(uint16_t number, uint16_t first_pid, int audio, uint8_t version = 0,
            bool current = true) {
    // `current` false makes the section announce a version that is not yet in force. A reader must
    // not act on it until that version comes with the flag set.
    zuvi::ts::Pmt pmt = ProgramPmt(number, first_pid, audio, version);
    pmt.current_next = current;
    return zuvi::ts::SerializePmt(pmt);
}

// The folder of this run's scratch files: one per process, so that two runs
// of the suite in one folder never meet in each other's files.
const std::string& ScratchDir() {
#ifdef _WIN32
    static const std::string dir = "host_simulator_test." + std::to_string(_getpid());
#else
    static const std::string dir = "host_simulator_test." + std::to_string(getpid());
#endif
    // The initialiser of a local static runs once, on the first call, so the folder is made and
    // its removal registered a single time. `dir` is constructed before atexit is called, and exit
    // undoes things in reverse order, so the handler still finds the string alive. The error_code
    // overload keeps a failed removal from throwing during exit.
    static const bool made = [] {
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)made;
    return dir;
}

std::string Scratch(const std::string& name) { return ScratchDir() + "/" + name; }

// A stream file written among the scratch files, removed with it.
struct TempStream {
    // Owns one stream file for a scope. The object has to stay alive while a simulator run reads
    // the path. Two live objects of one name would share and then delete the same file; a name can
    // be used again once the earlier object is gone, as the loop over packet sizes does.
    std::string path;
    TempStream(const std::string& name, const Bytes& bytes) : path(Scratch(name)) {
        WriteFile(path, bytes);
    }
    ~TempStream() { std::remove(path.c_str()); }
};

// The value of a key in one JSON line (a number or a string's text).
std::string Field(const std::string& line, const std::string& key) {
    // Quotes and colon are part of the search, so "pmt" does not match "pmt_pid". The first match
    // in the line counts: in a pid_map event, whose entries repeat the keys, "packets" gives the
    // total of the map, as that stands ahead of the entries. A missing key gives an empty string.
    // In {"event":"exit","exit_code":2} the key exit_code gives 2, ended by the brace.
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    size_t start = at + k.size();
    if (line[start] == '"') {
        ++start;
        return line.substr(start, line.find('"', start) - start);
    }
    return line.substr(start, line.find_first_of(",}", start) - start);
}

// The main job's walk over the default module: the subscriptions list, back,
// the PIN enquiry, back, close.
const std::vector<std::string> kMainJob = {
    "--ts", kSample,   "--mmi", "1,0,3,1234,0,close", "--diseqc", "E0 10 38 F0", "--repeat",
    "3",    "--delay", "100",   "--lnb-power",        "on"};

// Compares the full list of event names, so an extra, missing or misplaced event fails the test.
// The answers 1, 0, 3, 1234, 0 and close lead through six screens: main menu, subscriptions, main
// menu, PIN enquiry, confirmation, main menu. Events from the worker thread have fixed places in
// the list as well.
TEST(HostSimulatorTest, MainJobGivesTheExpectedEventStream) {
    const SimRun run = Simulate(kMainJob);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> expected = {
        // The scan reads on for an SDT to the end of the sample, past its garbage.
        "stream", "ts_warning", "program", "program", "pid_map", "load", "offline_info", "call",
        "device", "device", "device", "instance_info",
        // LNB power, then the DiSEqC message three times.
        "call", "device", "return", "call", "device", "device", "device", "return",
        // CI, the service, its PMT section, the CA PMT.
        "call", "return", "call", "start_section_filter", "call", "ca_pmt", "stop_section_filter",
        // OpenMmi reports both slots, then the main menu.
        "call", "device", "ci_status", "ci_status", "return", "ci_status", "mmi_screen",
        // 1: subscriptions.
        "mmi_answer", "call", "device", "return", "ci_status", "mmi_screen",
        // 0: back to the main menu.
        "mmi_answer", "call", "device", "return", "ci_status", "mmi_screen",
        // 3: the PIN enquiry.
        "mmi_answer", "call", "device", "return", "ci_status", "mmi_screen",
        // 1234: accepted.
        "mmi_answer", "call", "device", "return", "ci_status", "mmi_screen",
        // 0: back to the main menu.
        "mmi_answer", "call", "device", "return", "ci_status", "mmi_screen",
        // close, and the host's teardown, each result shown.
        "mmi_answer", "call", "device", "return", "call", "return", "call", "check", "unload",
        "summary", "exit"};
    EXPECT_EQ(run.Names(), expected);
}

// Both records are compared as raw bytes and as decoded fields. The first byte, 0x21, is 33, the
// size. Offset 16 holds four bytes read as a little-endian int: FF FF FF FF is -1 in the offline
// record, 02 00 00 00 is 2 in that of the instance.
TEST(HostSimulatorTest, ShowsBothCapabilityRecords) {
    const SimRun run = Simulate({"--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"offline_info\""}),
              std::vector<std::string>{
                  "{\"event\":\"offline_info\",\"result\":true,\"bytes\":\"21 00 00 00 00 00 00 00 "
                  "01 01 01 01 01 00 01 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00\",\"size\":33,\"ci_available\":1,\"device_config\":-1}"});
    // The card's configuration byte 1 is 2.
    EXPECT_EQ(
        run.With({"\"event\":\"instance_info\""}),
        std::vector<std::string>{
            "{\"event\":\"instance_info\",\"result\":true,\"bytes\":\"21 00 00 00 00 00 00 00 "
            "01 01 01 01 01 00 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00\",\"size\":33,\"ci_available\":1,\"device_config\":2}"});
}

// One row of the parameterised test. `name` becomes part of the test's name, where GoogleTest
// takes letters, digits and underscores, and it has to be unique in the list. `args` follow the
// common arguments; `bytes` is the whole CA PMT in hex.
struct CaPmtCase {
    const char* name;
    std::vector<std::string> args;
    const char* bytes;
    const char* set_service;  // fragment of the SetService call
};

class HostSimulatorCaPmtTest : public ::testing::TestWithParam<CaPmtCase> {};

// Expected objects worked out by hand from the sample's PMT sections.
INSTANTIATE_TEST_SUITE_P(
    Sample, HostSimulatorCaPmtTest,
    ::testing::Values(
        // Program 257: program-level CA descriptor, video 0x110 and the first
        // audio track 0x111 with their CA descriptors; 0x112 left out.
        CaPmtCase{"FirstProgramFirstTrack",
                  {},
                  "03 01 01 C1 00 07 01 09 04 0B 00 E2 00 02 E1 10 00 07 01 09 04 0B 00 E2 01 04 "
                  "E1 11 00 09 01 09 06 0B 00 E2 02 12 34",
                  "\"primary_pid\":272,\"tracks\":[{\"pid\":273,\"stream_type\":4,\"language\":"
                  "\"eng\"},{\"pid\":274,\"stream_type\":4,\"language\":\"deu\"}],\"selected_"
                  "track\":0,\"cookie\":\"SVC257\""},
        // The second track carries no CA descriptor: a 5-byte stream part.
        CaPmtCase{"SecondTrack",
                  {"--track", "1"},
                  "03 01 01 C1 00 07 01 09 04 0B 00 E2 00 02 E1 10 00 07 01 09 04 0B 00 E2 01 04 "
                  "E1 12 00 00",
                  "\"selected_track\":1"},
        CaPmtCase{"NoTrack",
                  {"--track", "none"},
                  "03 01 01 C1 00 07 01 09 04 0B 00 E2 00 02 E1 10 00 07 01 09 04 0B 00 E2 01",
                  "\"selected_track\":-1"},
        // Program 258 has no CA descriptor at all: F0 00 and bare stream parts.
        CaPmtCase{"SecondProgram",
                  {"--program", "258"},
                  "03 01 02 C1 F0 00 1B E1 20 00 00 03 E1 21 00 00",
                  "\"program\":258,\"pmt_pid\":261,\"primary_pid\":288"}),
    [](const ::testing::TestParamInfo<CaPmtCase>& info) { return std::string(info.param.name); });

// In the first case's object, 01 01 is program 257 and 00 07 the length of what follows for the
// program: the command byte 01 and the six bytes of the descriptor 09 04 0B 00 E2 00. E1 10 is PID
// 0x110 below three reserved bits. A part without descriptors has length 0 and no command byte, as
// the second track shows.
TEST_P(HostSimulatorCaPmtTest, CardReceivesTheCaPmtOfTheSelectedService) {
    std::vector<std::string> args = {"--ts", kSample, "--mmi", "none"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const SimRun run = Simulate(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"call\":\"SetService\"", GetParam().set_service}).size(), 1u);
    const std::vector<std::string> ca_pmt = run.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(ca_pmt.size(), 1u);
    // The quotes on both sides make this a comparison of the whole object; without the closing one
    // a longer object that starts alike would pass.
    EXPECT_NE(ca_pmt[0].find(std::string("\"bytes\":\"") + GetParam().bytes + "\""),
              std::string::npos)
        << ca_pmt[0];
    EXPECT_NE(ca_pmt[0].find("\"thread\":\"worker\""), std::string::npos) << ca_pmt[0];
    // The request is started on the PMT PID, served with one section, and
    // stopped by the worker once the CA PMT went out.
    EXPECT_EQ(
        run.With({"\"event\":\"start_section_filter\"", "\"request\":1", "\"thread\":\"worker\""})
            .size(),
        1u);
    EXPECT_EQ(run.With({"\"call\":\"OnSection\"", "\"table_id\":2"}).size(), 1u);
    EXPECT_EQ(
        run.With({"\"event\":\"stop_section_filter\"", "\"request\":1", "\"thread\":\"worker\""})
            .size(),
        1u);
}

// The 39 bytes add up as 6 for the header, 7 for the program part, 5 + 7 for the video and 5 + 9
// for the audio stream. C1 holds version 0 in its middle bits and current_next in its lowest bit.
// E2 02 gives CA PID 514, and the 12 34 after it is the private data, which the program and video
// descriptors lack.
TEST(HostSimulatorTest, DecodesTheCaPmtFieldByField) {
    const SimRun run = Simulate({"--ts", kSample, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> ca_pmt = run.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(ca_pmt.size(), 1u);
    EXPECT_NE(
        ca_pmt[0].find(
            "\"length\":39,\"bytes\":\"03 01 01 C1 00 07 01 09 04 0B 00 E2 00 02 E1 10 00 07 01 09 "
            "04 0B 00 E2 01 04 E1 11 00 09 01 09 06 0B 00 E2 02 12 34\",\"list_management\":3,"
            "\"list_management_name\":\"only\",\"program\":257,\"version\":0,\"current_next\":"
            "true,\"program_info_length\":7,\"ca_pmt_cmd_id\":1,\"descriptors\":[{\"tag\":9,"
            "\"ca_system_id\":2816,\"ca_pid\":512,\"private_data\":\"\"}],\"streams\":[{"
            "\"stream_type\":2,\"pid\":272,\"es_info_length\":7,\"ca_pmt_cmd_id\":1,"
            "\"descriptors\":[{\"tag\":9,\"ca_system_id\":2816,\"ca_pid\":513,\"private_data\":"
            "\"\"}]},{\"stream_type\":4,\"pid\":273,\"es_info_length\":9,\"ca_pmt_cmd_id\":1,"
            "\"descriptors\":[{\"tag\":9,\"ca_system_id\":2816,\"ca_pid\":514,\"private_data\":"
            "\"12 34\"}]}]"),
        std::string::npos)
        << ca_pmt[0];
}

TEST(HostSimulatorTest, WalksTheModuleMenus) {
    const SimRun run = Simulate(kMainJob);
    ASSERT_EQ(run.code, 0) << run.err;
    // OpenMmi's two reports on the host's thread, then the worker's polls.
    EXPECT_EQ(run.With({"\"event\":\"ci_status\""}),
              (std::vector<std::string>{
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Wait data or no "
                  "inserted CAM\",\"cookie\":\"SVC257\",\"thread\":\"host\"}",
                  "{\"event\":\"ci_status\",\"slot\":1,\"status\":0,\"text\":\"Wait data or no "
                  "inserted CAM\",\"cookie\":\"SVC257\",\"thread\":\"host\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Main "
                  "menu\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Subscription "
                  "status\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Main "
                  "menu\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Code "
                  "PIN\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"PIN "
                  "accepted\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}",
                  "{\"event\":\"ci_status\",\"slot\":0,\"status\":2,\"text\":\"Main "
                  "menu\",\"cookie\":\"SVC257\",\"thread\":\"worker\"}"}));

    // The literal is split after \x9C because a hex escape takes in as many hex digits as follow,
    // and the b and e of the next word are such digits. The menu is expected three times, word for
    // word, so coming back to it must not alter it.
    const std::string main_menu =
        "{\"event\":\"mmi_screen\",\"kind\":\"menu\",\"title\":\"Main menu\",\"subtitle\":\"Smart "
        "card inserted \xE2\x80\x94 carte pr\xC3\xA9sente\",\"bottom\":\"Select an item, 0 = "
        "exit\",\"count\":4,\"items\":[\"Subscription status\",\"Parental control\",\"Change "
        "PIN\",\"\xC3\x9C"
        "ber dieses Modul\"]}";
    EXPECT_EQ(run.With({"\"event\":\"mmi_screen\""}),
              (std::vector<std::string>{
                  main_menu,
                  "{\"event\":\"mmi_screen\",\"kind\":\"list\",\"title\":\"Subscription "
                  "status\",\"subtitle\":\"Entitlements on the card\",\"bottom\":\"Renewal: 9,99 "
                  "\xE2\x82\xAC a month\",\"count\":3,\"items\":[\"Sport Extra: valid until "
                  "31.12.2025\",\"Cin\xC3\xA9ma Premium: valid until 30.06.2025\",\"Kids: "
                  "expired\"]}",
                  main_menu,
                  "{\"event\":\"mmi_screen\",\"kind\":\"enquiry\",\"title\":\"Code "
                  "PIN\",\"subtitle\":\"Contr\xC3\xB4le d'acc\xC3\xA8s\",\"bottom\":\"0 = "
                  "back\",\"prompt\":\"Enter your 4-digit PIN\",\"answer_length\":4,\"blind\":"
                  "true}",
                  "{\"event\":\"mmi_screen\",\"kind\":\"list\",\"title\":\"PIN "
                  "accepted\",\"subtitle\":\"\",\"bottom\":\"\",\"count\":1,\"items\":[\"The "
                  "setting has been changed.\"]}",
                  main_menu}));

    // The host hides the blind answer; the card shows what it received.
    EXPECT_EQ(run.With({"\"event\":\"mmi_answer\""}),
              (std::vector<std::string>{
                  "{\"event\":\"mmi_answer\",\"screen\":\"Main "
                  "menu\",\"action\":\"choose\",\"choice\":1}",
                  "{\"event\":\"mmi_answer\",\"screen\":\"Subscription "
                  "status\",\"action\":\"choose\",\"choice\":0}",
                  "{\"event\":\"mmi_answer\",\"screen\":\"Main "
                  "menu\",\"action\":\"choose\",\"choice\":3}",
                  "{\"event\":\"mmi_answer\",\"screen\":\"Code "
                  "PIN\",\"action\":\"answer\",\"text\":\"****\",\"length\":4}",
                  "{\"event\":\"mmi_answer\",\"screen\":\"PIN "
                  "accepted\",\"action\":\"choose\",\"choice\":0}",
                  "{\"event\":\"mmi_answer\",\"screen\":\"Main menu\",\"action\":\"close\"}"}));
    // The shared prefix picks the CAM commands and leaves out LNB and DiSEqC. Menu choices arrive
    // as type 2 with a number, the enquiry's answer as type 3 with text and length. The five
    // answers of the walk stand between INIT_MMI and CLOSE_MMI; close itself sends no answer. The
    // PIN is masked in this event too, so its length is what shows that it arrived.
    EXPECT_EQ(
        run.With({"\"event\":\"device\"", "\"command\":\"QORLIX_IOCTL_CI_"}),
        (std::vector<std::string>{
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_INIT_MMI\",\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":2,\"choice\":1,"
            "\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":2,\"choice\":0,"
            "\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":2,\"choice\":3,"
            "\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":3,\"text\":"
            "\"****\",\"answer_length\":4,\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":2,\"choice\":0,"
            "\"thread\":\"host\"}",
            "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_CLOSE_MMI\",\"thread\":"
            "\"host\"}"}));
}

TEST(HostSimulatorTest, SendsLnbPowerAndRepeatedDiseqc) {
    const SimRun run = Simulate(kMainJob);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"QORLIX_IOCTL_LNB_CONTROL"}),
              std::vector<std::string>{
                  "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_LNB_CONTROL\",\"power\":1,"
                  "\"option1\":0,\"frequency1\":0,\"frequency2\":0,\"frequency3\":0,\"option2\":0,"
                  "\"bytes\":\"01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00\",\"thread\":\"host\"}"});
    const std::string first =
        "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\",\"length\":4,"
        "\"bytes\":\"E0 10 38 F0\",\"thread\":\"host\"}";
    // From the second transmission on, the first byte is E1 instead of E0. In DiSEqC, E1 marks a
    // repeated transmission, so a switch that took the first one can tell that this is no new
    // command.
    const std::string repeated =
        "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\",\"length\":4,"
        "\"bytes\":\"E1 10 38 F0\",\"thread\":\"host\"}";
    EXPECT_EQ(run.With({"QORLIX_IOCTL_DISEQC_TRANSMIT"}),
              (std::vector<std::string>{first, repeated, repeated}));
    const std::vector<int64_t> t = run.TimesWith("QORLIX_IOCTL_DISEQC_TRANSMIT");
    ASSERT_EQ(t.size(), 3u);
    // 100 ms pauses; the clock may round a little either way.
    EXPECT_GE(t[1] - t[0], 95);
    EXPECT_GE(t[2] - t[1], 95);
    EXPECT_EQ(run.With({"{\"event\":\"return\",\"call\":\"SetLnbPower\",\"result\":true}"}).size(),
              1u);
    EXPECT_EQ(
        run.With({"{\"event\":\"return\",\"call\":\"SendSatCommand\",\"result\":true}"}).size(),
        1u);
}

TEST(HostSimulatorTest, SendsLnbParameters) {
    // Frequencies are stored as 32-bit little-endian numbers: 9750 is 0x2616 and appears as 16 26
    // 00 00, 10600 as 68 29 00 00, 11700 as B4 2D 00 00. The option1 value of 255 is the one that
    // wraps: 255 + 1 = 256, which leaves 0.
    const SimRun run =
        Simulate({"--mmi", "none", "--lnb", "power=2,option1=255,freq=9750/10600/11700,option2=3"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Option1 goes to the card plus one, modulo 256.
    EXPECT_EQ(run.With({"QORLIX_IOCTL_LNB_CONTROL"}),
              std::vector<std::string>{
                  "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_LNB_CONTROL\",\"power\":2,"
                  "\"option1\":0,\"frequency1\":9750,\"frequency2\":10600,\"frequency3\":11700,"
                  "\"option2\":3,\"bytes\":\"02 00 00 00 16 26 00 00 68 29 00 00 B4 2D 00 00 03 "
                  "00 00 00\",\"thread\":\"host\"}"});
}

TEST(HostSimulatorTest, TakesAnswersFromStandardInput) {
    // 4 opens the module information list; a blank line is no choice and
    // ends the walk with an error; here the input ends, which closes.
    const SimRun run = Simulate({"--mmi", "-"}, "4\n0\n");
    ASSERT_EQ(run.code, 0) << run.err;
    // The walk is main menu, module information after 4, and the main menu again after 0. The
    // third screen finds no input left, which leads to the close checked at the end.
    const std::vector<std::string> screens = run.With({"\"event\":\"mmi_screen\""});
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_NE(screens[1].find("\"title\":\"\xC3\x9C"
                              "ber dieses Modul\""),
              std::string::npos);
    EXPECT_EQ(run.With({"\"event\":\"mmi_answer\"", "\"action\":\"close\"",
                        "\"reason\":\"no more answers\""})
                  .size(),
              1u);
}

// The steps 1 and close are given but not used: without a module no screen comes up, so the host
// closes by itself and no answer reaches the card. The status of slot 0 is 0 here, against 2 with
// a module.
TEST(HostSimulatorTest, WithoutAModuleTheWalkEndsAtOnce) {
    const SimRun run = Simulate({"--no-cam", "--mmi", "1,close"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"mmi_screen\""}).size(), 0u);
    EXPECT_EQ(run.With({"\"event\":\"ci_status\"", "\"slot\":0", "\"status\":0"}).size(), 1u);
    EXPECT_EQ(run.With({"\"action\":\"close\"", "\"reason\":\"no module in the slot\""}).size(),
              1u);
    EXPECT_EQ(run.With({"QORLIX_IOCTL_CI_ANSWER"}).size(), 0u);
}

// Simulate's input is a string stream, so the host finds no terminal to ask at. It then shows the
// opening screen once and closes instead of waiting for a choice.
TEST(HostSimulatorTest, WithoutAnMmiOptionAndNoTerminalItShowsTheFirstScreen) {
    const SimRun run = Simulate({});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"mmi_screen\"", "\"title\":\"Main menu\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"mmi_answer\"", "\"action\":\"close\""}).size(), 1u);
}

TEST(HostSimulatorTest, AFailingTransmissionEndsTheRepeatsAndTheRun) {
    const SimRun run = Simulate(
        {"--mmi", "none", "--fail", "DISEQC_TRANSMIT", "--diseqc", "E0 10 38 F0", "--repeat", "3"});
    EXPECT_EQ(run.code, zuvi::host::kExitPluginFailed);
    EXPECT_EQ(run.With({"QORLIX_IOCTL_DISEQC_TRANSMIT", "\"fails\":true"}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"return\"", "\"result\":false"}).size(), 1u);
    EXPECT_NE(run.err.find("SendSatCommand returned false"), std::string::npos) << run.err;
    // The instance is still taken down cleanly.
    EXPECT_EQ(run.With({"\"event\":\"check\",\"clean\":true"}).size(), 1u);
}

// Streams the tests write beside themselves.
struct StreamFiles {
    std::string text = Scratch("host_simulator_test_text.ts");
    std::string empty = Scratch("host_simulator_test_empty.ts");
    std::string no_pat = Scratch("host_simulator_test_no_pat.ts");
    std::string no_pmt = Scratch("host_simulator_test_no_pmt.ts");

    StreamFiles() {
        // Forty copies of this 42-character line make 1680 bytes, more than the 940 of five
        // packets, so the file is refused for its content and not for its length.
        const std::string words = "This is a README, not a transport stream.\n";
        std::vector<uint8_t> text_bytes;
        for (int i = 0; i < 40; ++i)
            text_bytes.insert(text_bytes.end(), words.begin(), words.end());
        WriteFile(text, text_bytes);
        WriteFile(empty, {});

        // The sample's PMT alone, on its PID.
        zuvi::ts::Pmt pmt;
        pmt.program_number = 1;
        pmt.pcr_pid = 0x101;
        pmt.streams.push_back(zuvi::ts::PmtStream{2, 0x101, {}});
        zuvi::ts::TsWriter without_pat;
        // Each short section fills a packet of its own, so five repeats give the five packets a
        // reader wants before it takes a file for a transport stream. The case then fails for the
        // missing PAT and not for the format.
        for (int i = 0; i < 5; ++i) without_pat.Sections(0x100, {zuvi::ts::SerializePmt(pmt)});
        WriteFile(no_pat, without_pat.bytes());

        // A PAT naming program 1 on PID 0x100, and nothing on that PID.
        zuvi::ts::Pat pat;
        pat.transport_stream_id = 1;
        pat.programs.push_back(zuvi::ts::PatProgram{1, 0x100});
        zuvi::ts::TsWriter without_pmt;
        for (int i = 0; i < 5; ++i) {
            without_pmt.Sections(0x0000, {zuvi::ts::SerializePat(pat)});
            without_pmt.NullPackets(3);
        }
        WriteFile(no_pmt, without_pmt.bytes());
    }
    ~StreamFiles() {
        for (const std::string* f : {&text, &empty, &no_pat, &no_pmt}) std::remove(f->c_str());
    }
};

struct BadInput {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
};

TEST(HostSimulatorTest, BadInputGivesAClearMessageAndItsExitCode) {
    // Stays alive until the loop below is through, because the cases hold its paths and its
    // destructor deletes the files.
    const StreamFiles files;
    // Several cases sit just beyond a limit: track 2 of a program with tracks 0 and 1, 13 DiSEqC
    // bytes where 12 are allowed, program 0 below a range that starts at 1. For a file that cannot
    // be used, the exit code tells why: kExitFile for no readable file, kExitNotTs for the wrong
    // content, kExitNoPsi for missing tables.
    const std::vector<BadInput> cases = {
        {"no such file",
         {"--ts", Scratch("host_simulator_test_missing.ts")},
         zuvi::host::kExitFile,
         "cannot open " + Scratch("host_simulator_test_missing.ts")},
        {"a directory", {"--ts", "."}, zuvi::host::kExitFile, ". is a directory"},
        {"not a transport stream",
         {"--ts", files.text},
         zuvi::host::kExitNotTs,
         "host_simulator_test_text.ts is not an MPEG transport stream"},
        {"empty file",
         {"--ts", files.empty},
         zuvi::host::kExitNotTs,
         "host_simulator_test_empty.ts is empty"},
        {"no PAT", {"--ts", files.no_pat}, zuvi::host::kExitNoPsi, "no PAT within " + files.no_pat},
        {"no PMT",
         {"--ts", files.no_pmt, "--program", "1"},
         zuvi::host::kExitNoPsi,
         "no PMT for program 1 on PID 0x0100"},
        {"no program with a PMT",
         {"--ts", files.no_pmt},
         zuvi::host::kExitNoPsi,
         "no program of the PAT has a PMT within " + files.no_pmt},
        {"unknown program",
         {"--ts", kSample, "--program", "7"},
         zuvi::host::kExitNoProgram,
         "no program 7 in the PAT"},
        {"unknown track",
         {"--ts", kSample, "--track", "2"},
         zuvi::host::kExitNoProgram,
         "program 257 has no track 2 (it has 2 audio tracks)"},
        {"no plug-in there",
         {"--plugin", PluginBeside("no_such_plugin.zUVI")},
         zuvi::host::kExitPluginLoad,
         "cannot use the plug-in"},
        {"not a library",
         {"--plugin", kSample},
         zuvi::host::kExitPluginLoad,
         "cannot use the plug-in"},
        {"lacks the exports",
         {"--plugin", PluginBeside("HalvaneEngine.dll")},
         zuvi::host::kExitPluginLoad,
         "no export BdaExt_GetOfflineInfo"},
        {"no instance",
         {"--fail", "DEVICE_INFO_READ"},
         zuvi::host::kExitPluginLoad,
         "the plug-in created no instance"},
        {"malformed hex",
         {"--diseqc", "E0 1G"},
         zuvi::host::kExitUsage,
         "--diseqc: 'E0 1G' is not hex bytes"},
        {"odd hex digits", {"--diseqc", "E0 1"}, zuvi::host::kExitUsage, "is not hex bytes"},
        {"too long a message",
         {"--diseqc", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C"},
         zuvi::host::kExitUsage,
         "13 bytes; a DiSEqC message has at most 12"},
        {"repeat not a number",
         {"--repeat", "three"},
         zuvi::host::kExitUsage,
         "--repeat: 'three' is not a number"},
        {"delay too long",
         {"--delay", "100000"},
         zuvi::host::kExitUsage,
         "--delay: '100000' is not a number from 0 to 10000"},
        {"lnb power",
         {"--lnb-power", "yes"},
         zuvi::host::kExitUsage,
         "--lnb-power takes on or off"},
        {"lnb key", {"--lnb", "volts=13"}, zuvi::host::kExitUsage, "--lnb: unknown key 'volts'"},
        {"program 0",
         {"--program", "0"},
         zuvi::host::kExitUsage,
         "--program: '0' is not a program_number from 1 to 65535 (0 is the PAT's network entry)"},
        {"missing value", {"--ts"}, zuvi::host::kExitUsage, "--ts needs a value"},
        {"unknown option", {"--tune"}, zuvi::host::kExitUsage, "unknown option '--tune'"},
        {"unknown command",
         {"--fail", "REBOOT"},
         zuvi::host::kExitUsage,
         "--fail: 'REBOOT' is not a device command"},
        {"empty answer", {"--mmi", "1,,close"}, zuvi::host::kExitUsage, "--mmi: empty answer"},
        {"answer that is no choice",
         {"--mmi", "first"},
         zuvi::host::kExitUsage,
         "MMI answer 'first' is not a choice for the menu \"Main menu\""},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = Simulate(c.args);
        EXPECT_EQ(run.code, c.code);
        // rfind with position 0 asks whether the text starts with the prefix. Each refusal must
        // begin with the name of the program and the word error, whichever part of it found the
        // fault.
        EXPECT_EQ(run.err.rfind("bdaext-host: error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(HostSimulatorTest, VersionIsTheProjects) {
    // Calls the simulator directly, since Simulate would add --json and read the line as an event.
    // The expected text is joined from literals by the compiler, so ZUVI_VERSION has to be a
    // string literal.
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunHostSimulator({"--version"}, out, err), 0);
    EXPECT_EQ(out.str(), "bdaext-host " ZUVI_VERSION "\n");
}

TEST(HostSimulatorTest, HelpListsTheExitCodes) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunHostSimulator({"--help"}, out, err), 0);
    // Every exit code the tool has, and each of its options.
    for (const int code : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130}) {
        const std::string number = std::to_string(code);
        // Builds the start of a table row: newline, two spaces, the number, then blanks up to a
        // width of 5. For 10 that is three blanks, for 130 two. The newline and the blanks keep 3
        // from being found inside 130.
        const std::string line = "\n  " + number + std::string(5 - number.size(), ' ');
        EXPECT_NE(out.str().find(line), std::string::npos) << code;
    }
    for (const char* option : {"--ts FILE",
                               "--udp ADDRESS:PORT",
                               "--program N",
                               "--service NAME",
                               "--track",
                               "--list",
                               "--zap",
                               "--follow",
                               "--save FILE",
                               "--expect FILE",
                               "--max-warnings N",
                               "--mmi STEPS",
                               "--strict",
                               "--lnb-power",
                               "--lnb KEY",
                               "--diseqc HEX",
                               "--repeat N",
                               "--delay MS",
                               "--plugin PATH",
                               "--json",
                               "--verbose",
                               "--no-cam",
                               "--fail COMMAND",
                               "--timeout MS",
                               "--version",
                               "-h, --help"}) {
        // The two spaces in front ask for the option as an indented entry of the list; a mention
        // inside a sentence, behind a single space, does not count.
        EXPECT_NE(out.str().find(std::string("  ") + option), std::string::npos) << option;
    }
}

// ---- streams of every kind ----

const Bytes kOneProgram = StreamOf({{0x0000, PatOf({{1, 0x0100}})}, {0x0100, PmtOf(1, 0x0200, 2)}});

std::string CaPmtBytes(const SimRun& run) {
    // An empty result means none or more than one CA PMT. Callers that compare two runs must check
    // one of them for being non-empty first, or two failed runs would pass as equal.
    const std::vector<std::string> ca = run.With({"\"event\":\"ca_pmt\""});
    return ca.size() == 1 ? Field(ca[0], "bytes") : "";
}

// The 188-byte stream sets the reference; the same packets stretched to 192 and 204 bytes must
// lead to the same CA PMT without a warning. The reported packet_size shows that the size was
// recognised and not passed over.
TEST(HostSimulatorStreamTest, ReadsEveryPacketSize) {
    const TempStream plain("host_simulator_test_188.ts", kOneProgram);
    const SimRun reference = Simulate({"--ts", plain.path, "--mmi", "none"});
    ASSERT_EQ(reference.code, 0) << reference.err;
    ASSERT_NE(CaPmtBytes(reference), "");
    for (const size_t size : {192u, 204u}) {
        SCOPED_TRACE(size);
        const TempStream repacked("host_simulator_test_repacked.ts",
                                  zuvi::ts::Repack(kOneProgram, size));
        const SimRun run = Simulate({"--ts", repacked.path, "--mmi", "none"});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(CaPmtBytes(run), CaPmtBytes(reference));
        EXPECT_EQ(
            run.With({"\"event\":\"stream\"", "\"packet_size\":" + std::to_string(size)}).size(),
            1u);
        EXPECT_EQ(run.With({"\"event\":\"ts_warning\""}).size(), 0u);
    }
}

TEST(HostSimulatorStreamTest, TellsNoStreamFromAnEmptyOne) {
    const TempStream noise("host_simulator_test_noise.ts", zuvi::ts::NoiseBytes(400000));
    const TempStream empty("host_simulator_test_nothing.ts", {});
    // A packet of its own is no pattern either.
    Bytes lone = zuvi::ts::NoiseBytes(100000, 3);
    const Bytes one = StreamOf({{0x0000, PatOf({{1, 0x0100}})}}, 1);
    // Puts one genuine packet at offset 1000 amid noise. Its sync byte is there, but 188 bytes
    // further on there is noise again, so no regular spacing supports it.
    std::copy(one.begin(), one.begin() + 188, lone.begin() + 1000);
    const TempStream lonely("host_simulator_test_lone.ts", lone);
    struct Case {
        std::string path;
        int code;
        std::string message;
    };
    std::vector<Case> cases = {
        {noise.path, zuvi::host::kExitNotTs, noise.path + " is not an MPEG transport stream"},
        {lonely.path, zuvi::host::kExitNotTs, lonely.path + " is not an MPEG transport stream"},
        {empty.path, zuvi::host::kExitNotTs, empty.path + " is empty"},
    };
#ifndef _WIN32
    // A device is never empty.
    cases.push_back(
        {"/dev/zero", zuvi::host::kExitNotTs, "/dev/zero is not an MPEG transport stream"});
    // An empty regular file is a wrong stream, kExitNotTs; a device without data is a failed
    // input, kExitFile, since a device has no size to call empty.
    cases.push_back({"/dev/null", zuvi::host::kExitFile, "/dev/null gave no data"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const SimRun run = Simulate({"--ts", c.path});
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // An error event and the exit event end the run.
        ASSERT_GE(run.events.size(), 2u);
        EXPECT_EQ(run.Names().back(), "exit");
        EXPECT_EQ(Field(run.events.back(), "exit_code"), std::to_string(c.code));
        EXPECT_EQ(
            run.With({"\"event\":\"error\"", "\"exit_code\":" + std::to_string(c.code)}).size(),
            1u);
    }
}

// With a single round no later PMT comes to the rescue. At the time the section passes, nothing
// yet says that PID 0x0100 holds a PMT, so the test passes only if the scan keeps what it has seen
// until the PAT names the PID.
TEST(HostSimulatorStreamTest, UsesAPmtThatCameBeforeThePat) {
    // Cut captures start anywhere: here the only PMT comes first.
    const TempStream cut(
        "host_simulator_test_cut.ts",
        StreamOf({{0x0100, PmtOf(1, 0x0200, 2)}, {0x0000, PatOf({{1, 0x0100}})}}, 1));
    const SimRun run = Simulate({"--ts", cut.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"program\"", "\"program\":1", "\"pmt\":true"}).size(), 1u);
    const std::vector<std::string> ca = run.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(Field(ca[0], "program"), "1");
}

// Two sections share the PID: version 1, marked as not yet current, and then version 0, in force.
// One OnSection call, with version 0, may reach the plug-in; the other section shows up as
// skipped. The CA PMT has to carry version 0 as well.
TEST(HostSimulatorStreamTest, PassesOnlyCurrentSectionsToThePlugin) {
    // The next version is announced before the current one is repeated.
    const TempStream next("host_simulator_test_next.ts",
                          StreamOf({{0x0000, PatOf({{1, 0x0100}})},
                                    {0x0100, PmtOf(1, 0x0200, 3, 1, false)},
                                    {0x0100, PmtOf(1, 0x0200, 2, 0, true)}},
                                   1));
    const SimRun run = Simulate({"--ts", next.path, "--mmi", "none", "--verbose"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"call\":\"OnSection\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"call\":\"OnSection\"", "\"version\":0"}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"skipped_section\"", "\"version\":1"}).size(), 1u);
    const std::vector<std::string> ca = run.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(Field(ca[0], "version"), "0");
}

// The PMT has 40 audio streams and the record room for 39, so one is left out and reported. Tracks
// count from 0: track 39 is the fortieth, which exists in the program but not in the record, and
// the message says so. A section of this size also spans more than one packet.
TEST(HostSimulatorStreamTest, SaysWhatDoesNotFitTheServiceRecord) {
    const TempStream forty(
        "host_simulator_test_forty.ts",
        StreamOf({{0x0000, PatOf({{1, 0x0100}})}, {0x0100, PmtOf(1, 0x0200, 40)}}));
    const SimRun run = Simulate({"--ts", forty.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"call\":\"SetService\"", "\"tracks_left_out\":1"}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"warning\"", "has 40 audio streams", "holds 39"}).size(), 1u);
    const SimRun fortieth = Simulate({"--ts", forty.path, "--mmi", "none", "--track", "39"});
    EXPECT_EQ(fortieth.code, zuvi::host::kExitNoProgram);
    EXPECT_NE(fortieth.err.find("program 1 has 40 audio tracks, but the ServiceRecord holds 39: "
                                "track 39 does not fit"),
              std::string::npos)
        << fortieth.err;
}

TEST(HostSimulatorStreamTest, FlagsPatEntriesThatCannotBeTuned) {
    // Program 1 twice, 2 on the null PID, 3 on the PAT's own PID; null
    // packets all along, whose counters mean nothing.
    const TempStream odd(
        "host_simulator_test_odd_pat.ts",
        StreamOf({{0x0000, PatOf({{1, 0x0100}, {1, 0x0101}, {2, 0x1FFF}, {3, 0x0000}})},
                  {0x0100, PmtOf(1, 0x0200, 1)}}));
    const SimRun run = Simulate({"--ts", odd.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Four PAT entries give three program events, as the second entry for program 1 is dropped
    // with a warning. The two PIDs that cannot hold a PMT are warned of one by one, while the
    // usable program is still tuned.
    EXPECT_EQ(run.With({"\"event\":\"program\""}).size(), 3u);
    EXPECT_EQ(run.With({"\"event\":\"program\"", "\"selected\":true"}).size(), 1u);
    EXPECT_EQ(run.With({"\"kind\":\"duplicate-program\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"kind\":\"bad-pmt-pid\""}).size(), 2u);
    EXPECT_EQ(run.With({"\"kind\":\"discontinuity\""}).size(), 0u);
    // Program 2 is listed in the PAT, so the failure is a missing PMT, kExitNoPsi, and not the
    // unknown program that kExitNoProgram stands for.
    const SimRun on_null = Simulate({"--ts", odd.path, "--program", "2"});
    EXPECT_EQ(on_null.code, zuvi::host::kExitNoPsi);
}

// Twelve damaged sections and a limit of 3 give three warnings and a summary with 9 not shown. The
// limit affects the output alone: the sound PMT that follows is still used and the run succeeds.
TEST(HostSimulatorStreamTest, SummarisesRepeatedWarnings) {
    Bytes broken = PmtOf(1, 0x0200, 1);
    // The last byte belongs to the section's CRC_32, so flipping it makes the check fail while the
    // length and the fields stay readable.
    broken.back() ^= 0xFF;
    std::vector<Piece> pieces = {{0x0000, PatOf({{1, 0x0100}})}};
    for (int i = 0; i < 12; ++i) pieces.push_back({0x0100, broken});
    pieces.push_back({0x0100, PmtOf(1, 0x0200, 1)});
    const TempStream crc("host_simulator_test_crc.ts", StreamOf(pieces, 1));
    const SimRun run = Simulate({"--ts", crc.path, "--mmi", "none", "--max-warnings", "3"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"ts_warning\"", "\"kind\":\"crc-error\""}).size(), 3u);
    EXPECT_EQ(run.With({"{\"event\":\"ts_warning_summary\",\"kind\":\"crc-error\",\"pid\":256,"
                        "\"not_shown\":9}"})
                  .size(),
              1u);
}

TEST(HostSimulatorStreamTest, CountsPacketsAndBytesInWords) {
    // One PMT packet, four null packets; then a byte of garbage before it all.
    const Bytes pmt_only = StreamOf({{0x0100, PmtOf(1, 0x0200, 1)}}, 1);
    const TempStream one("host_simulator_test_one.ts", pmt_only);
    const SimRun run = Simulate({"--ts", one.path});
    EXPECT_EQ(run.code, zuvi::host::kExitNoPsi);
    EXPECT_NE(run.err.find("(5 packets)"), std::string::npos) << run.err;
    // Without a PAT nothing names the PMT's PID.
    EXPECT_EQ(run.With({"\"event\":\"pid_map\"", "{\"pid\":256,\"packets\":1,",
                        "\"what\":\"referenced by nothing\",\"roles\":[]}"})
                  .size(),
              1u);
    // One stray byte ahead of the first sync byte moves every packet by one. The reader has to
    // find the packets at offset 1 and give one resync warning.
    Bytes shifted = {0x00};
    shifted.insert(shifted.end(), pmt_only.begin(), pmt_only.end());
    const TempStream late("host_simulator_test_shifted.ts", shifted);
    const SimRun after_a_byte = Simulate({"--ts", late.path, "--max-warnings", "0"});
    EXPECT_EQ(after_a_byte.With({"\"event\":\"ts_warning_summary\"", "\"not_shown\":1"}).size(),
              1u);
    const SimRun shown = Simulate({"--ts", late.path});
    EXPECT_EQ(shown
                  .With({"\"kind\":\"resync\"", "\"offset\":0",
                         "no sync at the start: skipped 1 byte before the first packet"})
                  .size(),
              1u);
}

// ---- the plug-in's side ----

TEST(HostSimulatorTest, DebuggerLinesAreEvents) {
    const SimRun init = Simulate({"--fail", "CI_INIT_MMI", "--mmi", "close"});
    EXPECT_EQ(init.code, zuvi::host::kExitPluginFailed) << init.err;
    const std::vector<std::string> names = init.Names();
    const auto first = std::find(names.begin(), names.end(), "debug");
    ASSERT_NE(first, names.end());
    // Turns the position among the names into an index of events, where the raw lines can be
    // compared. The three events must be neighbours: two debug lines, then the return of OpenMmi.
    const size_t at = static_cast<size_t>(first - names.begin());
    // Shown where they were written, before OpenMmi's result.
    ASSERT_LT(at + 2, init.events.size());
    EXPECT_EQ(
        init.events[at],
        "{\"event\":\"debug\",\"text\":\"IOCTL Error: QORLIX_IOCTL_CI_INIT_MMI_Fun failed!\"}");
    EXPECT_EQ(init.events[at + 1], "{\"event\":\"debug\",\"text\":\"Cannot init MMI!\"}");
    EXPECT_EQ(init.events[at + 2], "{\"event\":\"return\",\"call\":\"OpenMmi\",\"result\":false}");
    // No raw line on standard error.
    EXPECT_EQ(init.err.find("IOCTL Error"), std::string::npos) << init.err;
}

TEST(HostSimulatorTest, SummaryNamesEachFailedCommandAndEveryResult) {
    // The card refuses the answer, yet AnswerMmi itself counts as true and the run ends with
    // kExitOk: a failed command is reported in the summary, not turned into an error. The 600 ms
    // time-out bounds the wait for a screen that does not come.
    const SimRun run = Simulate({"--fail", "CI_ANSWER", "--mmi", "1,close", "--timeout", "600"});
    EXPECT_EQ(run.code, zuvi::host::kExitOk) << run.err;
    const std::vector<std::string> summary = run.With({"\"event\":\"summary\""});
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(
                  "\"failed_commands\":[{\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"count\":1}]"),
              std::string::npos)
        << summary[0];
    for (const char* call : {"{\"call\":\"EnableCi(1)\",\"true\":1,\"false\":0}",
                             "{\"call\":\"OpenMmi\",\"true\":1,\"false\":0}",
                             "{\"call\":\"AnswerMmi\",\"true\":1,\"false\":0}",
                             "{\"call\":\"CloseMmi\",\"true\":1,\"false\":0}",
                             "{\"call\":\"EnableCi(0)\",\"true\":1,\"false\":0}"}) {
        EXPECT_NE(summary[0].find(call), std::string::npos) << call << "\n" << summary[0];
    }
    // The answer never reached the module, which stayed where it was.
    EXPECT_EQ(
        run.With({"\"action\":\"close\"", "\"reason\":\"the module ignored the answer\""}).size(),
        1u);
}

TEST(HostSimulatorTest, AnswersAreCheckedAgainstTheScreen) {
    // `warning` is null where none is expected. `answers` counts commands at the card, which tells
    // a refusal before sending from an answer that was sent and ignored.
    struct Case {
        const char* name;
        std::string steps;
        bool strict;
        int code;
        const char* warning;
        size_t answers;  // CI_ANSWER commands the card saw
    };
    // Without --strict a doubtful answer is sent after a warning: 9 goes out, the module stays on
    // its menu, and 1 is not sent, which makes one command. With --strict the run stops before
    // sending, so 9 gives none and the PIN 12 leaves the earlier 3 as the single one. The three
    // backslashes yield \" in the text, the way JSON writes a quote.
    const Case cases[] = {
        {"choice off the menu", "9,1,close", false, 0,
         "choice 9 is not on the menu \\\"Main menu\\\" (1 to 4, 0 = back)", 1},
        {"choice off the menu, strict", "9,1,close", true, zuvi::host::kExitMmiMismatch, "choice 9",
         0},
        {"short PIN", "3,12,close", false, 0,
         "an answer of 2 characters to \\\"Enter your 4-digit PIN\\\", which asks for 4", 2},
        {"short PIN, strict", "3,12,close", true, zuvi::host::kExitMmiMismatch, "an answer of 2",
         1},
        {"answers that fit", "3,1234,0,close", true, 0, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--mmi", c.steps, "--timeout", "700"};
        if (c.strict) args.push_back("--strict");
        const SimRun run = Simulate(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(run.With({"\"event\":\"mmi_warning\""}).size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(run.With({"\"event\":\"mmi_warning\"", c.warning}).size(), 1u);
        }
        EXPECT_EQ(run.With({"QORLIX_IOCTL_CI_ANSWER"}).size(), c.answers);
    }
    // The module ignores choice 9: the next answer is not spent on the same
    // screen, and the first screen after it says so, long before --timeout.
    const SimRun ignored = Simulate({"--mmi", "9,1,close", "--timeout", "60000"});
    EXPECT_EQ(ignored.With({"\"event\":\"mmi_screen\""}).size(), 1u);
    const std::vector<int64_t> closed = ignored.TimesWith("ignored the answer");
    const std::vector<int64_t> answered =
        ignored.TimesWith("\"event\":\"call\",\"call\":\"AnswerMmi\"");
    ASSERT_EQ(closed.size(), 2u);  // the warning and the close
    ASSERT_EQ(answered.size(), 1u);
    // The time-out is a minute, so a close sooner than that shows that the host noticed the
    // ignored answer by other means than waiting it out.
    EXPECT_LT(closed[0] - answered[0], 60000);
    // The answers the walk never reached are named, not dropped.
    EXPECT_EQ(
        ignored
            .With({"\"event\":\"warning\"", "2 answers left unused when the walk ended: 1, close"})
            .size(),
        1u);
    const SimRun after_close = Simulate({"--mmi", "close,1,0"});
    EXPECT_EQ(after_close.code, 0) << after_close.err;
    EXPECT_EQ(
        after_close
            .With({"\"event\":\"warning\"", "2 answers left unused when the walk ended: 1, 0"})
            .size(),
        1u);
    EXPECT_EQ(Simulate({"--mmi", "3,1234,0,close"}).With({"left unused"}).size(), 0u);
}

// ---- the command line ----

TEST(HostSimulatorTest, RefusesOptionsThatWouldBeIgnored) {
    // These options are malformed, useless without another one, or contradict each other, and each
    // is refused with its reason. For the long DiSEqC call the figures are 100 transmissions with
    // 99 pauses of 10000 ms between them, 990000 ms, far beyond the time-out of 10000 ms that
    // applies when none is given.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"--program", "1"}, "--program needs a stream (--ts or --udp)"},
        {{"--track", "1"}, "--track needs a stream"},
        {{"--repeat", "3"}, "--repeat and --delay apply to --diseqc messages"},
        {{"--delay", "100"}, "--repeat and --delay apply to --diseqc messages"},
        {{"--ts", kSample, "--udp", "127.0.0.1:5000"}, "one stream at a time"},
        {{"--ts", kSample, "--program", "257", "--service", "x"}, "give one"},
        {{"--ts", kSample, "--zap", "257", "--program", "257"}, "--zap chooses its own programs"},
        {{"--ts", "-", "--mmi", "-"}, "cannot both read standard input"},
        {{"--diseqc", "E0", "--repeat", "100", "--delay", "10000"},
         "the pauses of one message take 990000 ms, more than --timeout 10000"},
        {{"--json=yes"}, "--json takes no value"},
        {{"--udp", "localhost"}, "is not ADDRESS:PORT"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const SimRun run = Simulate(args);
        EXPECT_EQ(run.code, zuvi::host::kExitUsage);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // With --json the error and the end of the run are events too.
        ASSERT_EQ(run.Names(), (std::vector<std::string>{"error", "exit"}));
        EXPECT_EQ(Field(run.events[0], "exit_code"), "2");
        EXPECT_EQ(run.events[1], "{\"event\":\"exit\",\"exit_code\":2}");
    }
    const SimRun none = Simulate({"--diseqc", "E0 10 38 F0", "--repeat", "0", "--mmi", "none"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.With({"\"event\":\"warning\"", "--repeat 0"}).size(), 1u);
    EXPECT_EQ(none.With({"QORLIX_IOCTL_DISEQC_TRANSMIT"}).size(), 0u);
}

TEST(HostSimulatorTest, ABadValueGetsOneMessageAndOneExitCodeWhereverItIsGiven) {
    const std::string program_range = "is not a program_number from 1 to 65535";
    // The numbers lie one step outside: 65536 for a 16-bit value, 99 and 600001 around the range
    // of --timeout. 0x10000 is 65536 in hex, and the message repeats it as typed. An option given
    // twice is refused even when both values are valid, in the form --timeout=500 as well.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--ts", kSample, "--program", "65536"}, "--program: '65536' " + program_range},
        {{"--ts", kSample, "--zap", "65536"}, "--zap: '65536' " + program_range},
        {{"--ts", kSample, "--zap", "257,0x10000"}, "--zap: '0x10000' " + program_range},
        {{"--ts", kSample, "--program", "0"}, "--program: '0' " + program_range},
        {{"--ts", kSample, "--zap", "0"}, "--zap: '0' " + program_range},
        {{"--ts", kSample, "--zap", "all,257"}, "'all' is every program"},
        {{"--timeout", "99"}, "--timeout: '99' is not a number from 100 to 600000"},
        {{"--timeout", "600001"}, "--timeout: '600001' is not a number from 100 to 600000"},
        {{"--delay", "x"}, "--delay: 'x' is not a number from 0 to 10000"},
        // One value each: the second is refused, not taken over the first.
        {{"--ts", kSample, "--program", "257", "--program", "258"},
         "--program given twice: it takes one value"},
        {{"--ts", kSample, "--ts", kSample}, "--ts given twice"},
        {{"--timeout=500", "--timeout", "600"}, "--timeout given twice"},
        {{"--mmi", "none", "--mmi", "1,close"}, "--mmi given twice"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const SimRun run = Simulate(args);
        EXPECT_EQ(run.code, zuvi::host::kExitUsage);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    // The options that add up take each value.
    const SimRun both =
        Simulate({"--mmi", "none", "--diseqc", "E0 10 38 F0", "--diseqc", "E0 10 38 F1", "--fail",
                  "CONFIG_WRITE", "--fail", "LNB_CONTROL"});
    EXPECT_EQ(both.code, 0) << both.err;
    EXPECT_EQ(both.With({"\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\""}).size(), 2u);
}

TEST(HostSimulatorTest, TakesOptionEqualsValue) {
    const SimRun run = Simulate({"--ts=" + kSample, "--mmi=none", "--program=258"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"ca_pmt\"", "\"program\":258"}).size(), 1u);
}

TEST(HostSimulatorTest, ShowsLnbValuesAndItsVersion) {
    std::ostringstream out, err;
    EXPECT_EQ(RunHostSimulator({"--mmi", "none", "--lnb", "option1=255,freq=9750"}, out, err), 0);
    EXPECT_NE(out.str().find("power 1, option1 255, option2 0, frequencies 9750/9750/9750 (one "
                             "frequency)"),
              std::string::npos)
        << out.str();
}

// ---- names, listing, zapping, regressions, PMT changes ----

Bytes SdtOf(std::vector<zuvi::ts::SdtService> services) {
    zuvi::ts::Sdt sdt;
    sdt.transport_stream_id = 7;
    sdt.original_network_id = 1;
    sdt.services = std::move(services);
    return zuvi::ts::SerializeSdt(sdt);
}

// Program 1 has no PMT in the stream; 2 and 3 have; the SDT names all three.
const Bytes kNamed = StreamOf({{0x0000, PatOf({{1, 0x0100}, {2, 0x0101}, {3, 0x0102}})},
                               {0x0011, SdtOf({{1, 1, "Lab", "Alpha"},
                                               {2, 1, "Lab", "Beta TV"},
                                               {3, 2, "Lab",
                                                "\x15"
                                                "Caf\xC3\xA9 Radio"}})},
                               {0x0101, PmtOf(2, 0x0200, 2)},
                               {0x0102, PmtOf(3, 0x0300, 1)}});

TEST(HostSimulatorNamesTest, ListsServicesAndTunesTheFirstProgramWithAPmt) {
    // Program 1 is in the PAT and has a name, but no PMT, so the default choice passes it over and
    // takes program 2. Its event still appears, complete with name and provider, with pmt false
    // and selected false.
    const TempStream named("host_simulator_test_named.ts", kNamed);
    const SimRun run = Simulate({"--ts", named.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"stream\"", "\"file\":\"" + named.path + "\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"program\",\"program\":1,\"pmt_pid\":256,"
                        "\"transport_stream_id\":7,\"service_name\":"
                        "\"Alpha\",\"provider\":\"Lab\",\"service_type\":1,"
                        "\"service_type_name\":\"digital television\",\"selected\":false,"
                        "\"pmt\":false}"})
                  .size(),
              1u);
    EXPECT_EQ(
        run.With({"\"program\":2", "\"service_name\":\"Beta TV\"", "\"selected\":true",
                  "\"pmt\":true,\"pcr_pid\":512,\"version\":0", "\"type_name\":\"H.264\"",
                  "\"type_name\":\"MPEG-2 audio\"", "\"range\":\"allocated range 0x0B00-0x0BFF\""})
            .size(),
        1u);
    EXPECT_EQ(run.With({"\"program\":3", "\"service_name\":\"Caf\xC3\xA9 Radio\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"ca_pmt\"", "\"program\":2"}).size(), 1u);

    // The lower-case c shows that --service ignores case. In the SDT the name begins with 0x15,
    // the DVB marker for UTF-8, which is no part of the name and must be gone before the
    // comparison.
    const SimRun by_name =
        Simulate({"--ts", named.path, "--mmi", "none", "--service", "caf\xC3\xA9 radio"});
    ASSERT_EQ(by_name.code, 0) << by_name.err;
    EXPECT_EQ(by_name.With({"\"event\":\"ca_pmt\"", "\"program\":3"}).size(), 1u);

    const SimRun unknown = Simulate({"--ts", named.path, "--service", "Gamma"});
    EXPECT_EQ(unknown.code, zuvi::host::kExitNoProgram);
    EXPECT_NE(unknown.err.find("no single service named \"Gamma\""), std::string::npos)
        << unknown.err;
    EXPECT_NE(unknown.err.find("\"Alpha\", \"Beta TV\""), std::string::npos) << unknown.err;
    const SimRun without_pmt = Simulate({"--ts", named.path, "--service", "alpha"});
    EXPECT_EQ(without_pmt.code, zuvi::host::kExitNoPsi);
}

TEST(HostSimulatorNamesTest, ListsWithoutLoadingThePlugin) {
    const TempStream named("host_simulator_test_list.ts", kNamed);
    // The plug-in path leads nowhere, so a run that tried to load it would fail. --list ends with
    // code 0 and says in its first event that --plugin is ignored.
    const SimRun run = Simulate({"--ts", named.path, "--list", "--plugin", "nowhere"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.Names(), (std::vector<std::string>{"warning", "stream", "program", "program",
                                                     "program", "pid_map", "exit"}));
    EXPECT_EQ(run.With({"\"event\":\"warning\"", "--plugin is ignored"}).size(), 1u);
    // The program a run would tune is marked.
    EXPECT_EQ(run.With({"\"selected\":true"}).size(), 1u);
    EXPECT_EQ(run.With({"\"program\":2", "\"selected\":true"}).size(), 1u);
    const SimRun chosen = Simulate({"--ts", named.path, "--list", "--program", "3"});
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(chosen.With({"\"selected\":true"}).size(), 1u);
    EXPECT_EQ(chosen.With({"\"program\":3", "\"selected\":true"}).size(), 1u);
}

// What the listing hid or named by number: a CA descriptor too short to be
// one (which the module still receives), teletext and subtitle languages,
// AC-4 audio.
TEST(HostSimulatorNamesTest, ShowsWhatAHostHandsOn) {
    zuvi::ts::Pmt pmt = ProgramPmt(1, 0x0200, 0);
    // A CA descriptor starts with four fixed bytes, two for the system and two for the PID. This
    // one ends after the system, so there is no PID to show; the listing calls it malformed with
    // length 2.
    pmt.program_descriptors.push_back(zuvi::ts::Descriptor{0x09, {0x0B, 0x00}});
    // Stream type 0x06 is private data and says nothing about the content; the descriptor decides.
    // Tag 0x7F with the extension 0x15 is AC-4, 0x56 teletext and 0x59 DVB subtitles.
    pmt.streams.push_back({0x06, 0x0210, {zuvi::ts::Descriptor{0x7F, {0x15, 0x00}}}});
    pmt.streams.push_back(
        {0x06,
         0x0211,
         {zuvi::ts::Descriptor{0x56, {'d', 'e', 'u', 0x09, 0x00, 'f', 'r', 'a', 0x11, 0x88}}}});
    pmt.streams.push_back(
        {0x06, 0x0212, {zuvi::ts::Descriptor{0x59, {'e', 'n', 'g', 0x10, 0, 1, 0, 1}}}});
    const TempStream stream(
        "host_simulator_test_hands_on.ts",
        StreamOf({{0x0000, PatOf({{1, 0x0100}})}, {0x0100, zuvi::ts::SerializePmt(pmt)}}));
    const SimRun run = Simulate({"--ts", stream.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> program = run.With({"\"event\":\"program\""});
    ASSERT_EQ(program.size(), 1u);
    for (const char* part :
         {"\"ca\":[{\"ca_system_id\":2816,\"ca_pid\":512,\"range\":\"allocated range "
          "0x0B00-0x0BFF\"},{\"malformed\":true,\"length\":2}]",
          "\"pid\":528,\"kind\":\"audio\",\"type_name\":\"AC-4\"",
          "\"pid\":529,\"kind\":\"other\",\"type_name\":\"teletext\",\"language\":\"deu/fra\"",
          "\"pid\":530,\"kind\":\"other\",\"type_name\":\"DVB subtitles\",\"language\":\"eng\""}) {
        EXPECT_NE(program[0].find(part), std::string::npos) << part << "\n" << program[0];
    }
    // AC-4 is an audio track of the service.
    EXPECT_EQ(run.With({"\"call\":\"SetService\"", "\"tracks\":[{\"pid\":528"}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"warning\"",
                        "the CA PMT the module received has a malformed CA descriptor at program "
                        "level (2 bytes"})
                  .size(),
              1u);
}

// --service takes a name, even one in digits; --program and --zap read
// digits as a program number.
TEST(HostSimulatorNamesTest, AServiceNameInDigitsIsAName) {
    // Names and numbers cross here: the service with id 2 is called 3, while program 3 is called
    // Gamma. Reading the digit 3 as a name or as a number therefore leads to different programs,
    // and the CA PMT tells which reading was used.
    const TempStream digits("host_simulator_test_digit_name.ts",
                            StreamOf({{0x0000, PatOf({{2, 0x0101}, {3, 0x0102}})},
                                      {0x0011, SdtOf({{2, 1, "Lab", "3"}, {3, 1, "Lab", "Gamma"}})},
                                      {0x0101, PmtOf(2, 0x0200, 1)},
                                      {0x0102, PmtOf(3, 0x0300, 1)}}));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--service", "3"}, "2"},
        {{"--program", "3"}, "3"},
        {{"--zap", "3"}, "3"},
    };
    for (const auto& [choice, program] : cases) {
        SCOPED_TRACE(choice[0]);
        std::vector<std::string> args = {"--ts", digits.path, "--mmi", "none"};
        args.insert(args.end(), choice.begin(), choice.end());
        const SimRun run = Simulate(args);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.With({"\"event\":\"ca_pmt\"", "\"program\":" + program}).size(), 1u);
    }
    const SimRun number = Simulate({"--ts", digits.path, "--mmi", "none", "--service", "2"});
    EXPECT_EQ(number.code, zuvi::host::kExitNoProgram);
    EXPECT_NE(number.err.find("no single service named \"2\""), std::string::npos) << number.err;
    EXPECT_NE(number.err.find("--program 2 tunes by number"), std::string::npos) << number.err;
}

// The SDT after the PMTs, with a PCR to time the wait by: names in an
// ISO/IEC 8859-5 and a default (ISO/IEC 6937) table, and the CAT.
Bytes LateNamedStream() {
    // The order of the tables matters: PAT and PMTs come first and two seconds of packets pass
    // before CAT and SDT. A scan that stopped at the last missing PMT would list the programs
    // without names.
    zuvi::ts::TsWriter w;
    w.Sections(0x0000, {PatOf({{1, 0x0100}, {2, 0x0101}})});
    w.Sections(0x0100, {PmtOf(1, 0x0200, 1)});
    w.Sections(0x0101, {PmtOf(2, 0x0300, 1)});
    for (int ms = 0; ms < 2000; ms += 40) {
        // PCR counts at 90 kHz, so 90 ticks make a millisecond; at 40 ms the value is 3601. These
        // packets carry no payload, and the loop of 50 steps moves the stream's clock on by 1960
        // ms.
        w.AdaptationOnly(0x0200, zuvi::ts::PcrField(90u * static_cast<uint64_t>(ms) + 1));
        // Alternates the scrambling bits between 2, even key, and 3, odd key: 0 ms is even, 40 ms
        // odd, 80 ms even. The listing reports both for PID 0x0200.
        w.Scrambled(0x0200, ms % 80 == 0 ? 2 : 3);
    }
    zuvi::ts::Cat cat;
    cat.descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0310)};
    w.Sections(0x0001, {zuvi::ts::SerializeCat(cat)});
    // The first byte of a DVB text chooses its character table: 0x01 is ISO/IEC 8859-5, and
    // without such a byte the default table applies. There the accent 0xC2 comes before its
    // letter. The literals are split since the e would otherwise be read as part of the hex
    // escape.
    w.Sections(0x0011, {SdtOf({{1, 1, "Lab", "\x01\xBF\xD5\xE0\xD2\xEB\xD9"},
                               {2, 1, "Lab",
                                "T\xC2"
                                "el\xC2"
                                "e 2"}})});
    for (int round = 0; round < 3; ++round) {
        w.Sections(0x0100, {PmtOf(1, 0x0200, 1)});
        w.Sections(0x0101, {PmtOf(2, 0x0300, 1)});
    }
    return w.bytes();
}

TEST(HostSimulatorNamesTest, ALateSdtNamesInItsOwnTableAndTheCat) {
    const TempStream late("host_simulator_test_late.ts", LateNamedStream());
    const SimRun listed = Simulate({"--ts", late.path, "--list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed
                  .With({"\"program\":1", "\"service_name\":\"Первый\"",
                         "\"pid\":512,\"kind\":\"video\"", "\"scrambling\":[\"even\",\"odd\"]"})
                  .size(),
              1u);
    EXPECT_EQ(listed
                  .With({"\"program\":2", "\"service_name\":\"Télé 2\"",
                         "\"pid\":768,\"kind\":\"video\"", "\"scrambling\":[]"})
                  .size(),
              1u);
    EXPECT_EQ(listed
                  .With({"{\"event\":\"cat\",\"version\":0,\"emm\":[{\"ca_system_id\":2816,"
                         "\"ca_pid\":784,\"range\":\"allocated range 0x0B00-0x0BFF\"}]}"})
                  .size(),
              1u);
    // --service matches the decoded name.
    for (const char* name : {"Первый", "télé 2"}) {
        SCOPED_TRACE(name);
        const SimRun tuned = Simulate({"--ts", late.path, "--mmi", "none", "--service", name});
        ASSERT_EQ(tuned.code, 0) << tuned.err;
        EXPECT_EQ(tuned.With({"\"event\":\"ca_pmt\""}).size(), 1u);
    }
}

TEST(HostSimulatorStreamTest, WarnsOfAScrambledStreamTheCaPmtLeavesOut) {
    // Video and audio with CA descriptors, teletext without, all scrambled.
    zuvi::ts::Pmt pmt = ProgramPmt(1, 0x0200, 0);
    pmt.streams.push_back({0x04, 0x0201, {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0202)}});
    pmt.streams.push_back(
        {0x06, 0x0203, {zuvi::ts::Descriptor{0x56, {'d', 'e', 'u', 0x09, 0x00}}}});
    zuvi::ts::TsWriter w;
    // An SDT without services comes first, so that the scan has one and need not read on for it.
    w.Sections(0x0011, {SdtOf({})});
    for (int round = 0; round < 3; ++round) {
        w.Sections(0x0000, {PatOf({{1, 0x0100}})});
        w.Sections(0x0100, {zuvi::ts::SerializePmt(pmt)});
        for (const uint16_t pid : {0x0200, 0x0201, 0x0203}) w.Scrambled(pid, 3);
    }
    const TempStream scrambled("host_simulator_test_scrambled.ts", w.bytes());
    const SimRun run = Simulate({"--ts", scrambled.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> warned = run.With({"\"event\":\"warning\""});
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("program 1: PID 0x0203 (teletext) is scrambled in the stream but "
                             "not in the CA PMT the module received"),
              std::string::npos)
        << warned[0];
    // After the CA PMT it is about.
    const std::vector<std::string> names = run.Names();
    // Searching for the warning from the ca_pmt event on proves the order. If there were no
    // ca_pmt, the search would start at the end and find nothing.
    const auto ca_pmt = std::find(names.begin(), names.end(), "ca_pmt");
    EXPECT_NE(std::find(ca_pmt, names.end(), "warning"), names.end());
}

TEST(HostSimulatorStreamTest, AnEmptyFirstPatIsFollowedByTheNextVersion) {
    // A first PAT with an empty program list is valid and no reason to give up. The scan has to
    // take the later version, which names program 1, and tune from it.
    zuvi::ts::Pat empty;
    zuvi::ts::Pat later;
    later.version = 1;
    later.programs = {{1, 0x0100}};
    zuvi::ts::TsWriter w;
    w.Sections(0x0011, {SdtOf({})});
    w.Sections(0x0000, {zuvi::ts::SerializePat(empty)});
    for (int round = 0; round < 3; ++round) {
        w.Sections(0x0000, {zuvi::ts::SerializePat(later)});
        w.Sections(0x0100, {PmtOf(1, 0x0200, 1)});
    }
    const TempStream stream("host_simulator_test_empty_pat.ts", w.bytes());
    const SimRun run = Simulate({"--ts", stream.path, "--mmi", "none"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.With({"\"event\":\"ca_pmt\"", "\"program\":1"}).size(), 1u);
}

TEST(HostSimulatorZapTest, ChangesChannelAsAHostDoes) {
    const TempStream named("host_simulator_test_zap.ts", kNamed);
    const SimRun run =
        Simulate({"--ts", named.path, "--mmi", "none", "--zap", "2,Caf\xC3\xA9 Radio,2"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> programs;
    for (const std::string& e : run.With({"\"event\":\"ca_pmt\""}))
        programs.push_back(Field(e, "program"));
    EXPECT_EQ(programs, (std::vector<std::string>{"2", "3", "2"}));
    EXPECT_EQ(run.With({"\"call\":\"SetService\""}).size(), 3u);
    // Each zap its own request, each stopped.
    for (const char* request : {"\"request\":1", "\"request\":2", "\"request\":3"}) {
        EXPECT_EQ(run.With({"\"event\":\"start_section_filter\"", request}).size(), 1u);
        EXPECT_EQ(run.With({"\"event\":\"stop_section_filter\"", request}).size(), 1u);
    }
    const std::vector<std::string> zaps = run.With({"\"event\":\"zap\""});
    ASSERT_EQ(zaps.size(), 3u);
    // The filter is stopped after the CA PMT went out, so to_stop_us cannot be the smaller one. No
    // upper bound is set, since that would depend on the speed of the machine.
    for (const std::string& z : zaps) {
        EXPECT_GE(std::stoll(Field(z, "to_ca_pmt_us")), 0);
        EXPECT_GE(std::stoll(Field(z, "to_stop_us")), std::stoll(Field(z, "to_ca_pmt_us")));
    }
    const std::vector<std::string> summary = run.With({"\"event\":\"zap_summary\"", "\"zaps\":3"});
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_GE(std::stoll(Field(summary[0], "ca_pmt_worst_us")),
              std::stoll(Field(summary[0], "ca_pmt_median_us")));

    // The word all stands for the programs that can be tuned: of the three in the PAT, program 1
    // lacks its PMT, which leaves two zaps.
    const SimRun all = Simulate({"--ts", named.path, "--mmi", "none", "--zap", "all"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.With({"\"event\":\"zap\""}).size(), 2u);
    EXPECT_EQ(all.With({"\"event\":\"ca_pmt\"", "\"program\":3"}).size(), 1u);
}

TEST(HostSimulatorExpectTest, SavedCaPmtsAreTheRegressionTest) {
    const TempStream named("host_simulator_test_expect.ts", kNamed);
    const std::string saved = Scratch("host_simulator_test_expect.txt");
    const SimRun save =
        Simulate({"--ts", named.path, "--mmi", "none", "--zap", "all", "--save", saved});
    ASSERT_EQ(save.code, 0) << save.err;
    std::ifstream in(saved);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line holds the program number and the CA PMT in hex. The reference comes from a run of its
    // own, with the default choice, so the saved text is compared with what the card received.
    const std::string line2 = "2 " + CaPmtBytes(Simulate({"--ts", named.path, "--mmi", "none"}));
    EXPECT_NE(text.find("\n" + line2 + "\n"), std::string::npos) << text;

    const SimRun same =
        Simulate({"--ts", named.path, "--mmi", "none", "--zap", "all", "--expect", saved});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.With({"\"event\":\"expect\"", "\"result\":\"same\""}).size(), 2u);

    // One byte of program 2's object changed: the run says where and fails.
    std::string changed = text;
    // Two characters for the program number and its blank, then three per byte, two digits and a
    // blank, so 2 + 15 is the first digit of byte 5. That byte is the low half of the program info
    // length, 07 for a command byte and one six-byte descriptor; the change below makes it 17,
    // still valid hex.
    const size_t at = changed.find(line2) + 2 + 3 * 5;  // byte 5 of the object
    changed[at] = changed[at] == '0' ? '1' : '0';
    WriteFile(saved, Bytes(changed.begin(), changed.end()));
    const SimRun differs = Simulate({"--ts", named.path, "--mmi", "none", "--expect", saved});
    EXPECT_EQ(differs.code, zuvi::host::kExitExpectDiffers);
    const std::vector<std::string> diff =
        differs.With({"\"event\":\"expect\"", "\"result\":\"differs\""});
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_NE(diff[0].find("\"differences\":[\"byte 5: expected 0x"), std::string::npos) << diff[0];

    WriteFile(saved, {'x', '\n'});
    const SimRun malformed = Simulate({"--ts", named.path, "--mmi", "none", "--expect", saved});
    EXPECT_EQ(malformed.code, zuvi::host::kExitFile);
    EXPECT_NE(malformed.err.find(saved + " line 1"), std::string::npos) << malformed.err;
    std::remove(saved.c_str());
}

// Three rounds of version 0 of program 1's PMT, then three of version 1,
// which adds a track.
Bytes ChangingPmtStream() {
    // Version 1 keeps the two audio tracks and adds a private stream whose descriptor 0x6A makes
    // it AC-3, with a CA descriptor. As the rest is equal, the change report must hold this one
    // addition.
    zuvi::ts::Pmt v1 = ProgramPmt(1, 0x0200, 2, 1);
    v1.streams.push_back(
        {0x06,
         0x0210,
         {zuvi::ts::Descriptor{0x6A, {0x00}}, zuvi::ts::MakeCaDescriptor(0x0B00, 0x0205)}});
    zuvi::ts::TsWriter w;
    for (int round = 0; round < 6; ++round) {
        w.Sections(0x0000, {PatOf({{1, 0x0100}})});
        w.Sections(0x0100, {round < 3 ? PmtOf(1, 0x0200, 2) : zuvi::ts::SerializePmt(v1)});
        w.NullPackets(1);
    }
    return w.bytes();
}

std::vector<std::string> ResultsOf(const SimRun& run) {
    std::vector<std::string> results;
    for (const std::string& e : run.With({"\"event\":\"expect\""})) {
        // Gives lines such as 1/2 not sent: program 1, its second CA PMT. The index counts within
        // a program, so the same number can occur for several programs.
        results.push_back(Field(e, "program") + "/" + Field(e, "index") + " " + Field(e, "result"));
    }
    return results;
}

// A regression check fails unless it compared every CA PMT it was given and
// found each the same; what cannot be read or written ends the run before it starts.
TEST(HostSimulatorExpectTest, ChecksSomethingOrFails) {
    const TempStream named("host_simulator_test_expect_strict.ts", kNamed);
    const std::string saved = Scratch("host_simulator_test_expect_strict.txt");
    ASSERT_EQ(Simulate({"--ts", named.path, "--mmi", "none", "--zap", "all", "--save", saved}).code,
              0);
    const std::string comments = Scratch("host_simulator_test_expect_comments.txt");
    const std::string text = "# nothing but a comment\n\n";
    WriteFile(comments, Bytes(text.begin(), text.end()));
    const std::string empty = Scratch("host_simulator_test_expect_empty.txt");
    WriteFile(empty, {});
    const std::string fresh = Scratch("host_simulator_test_expect_fresh.txt");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a directory", {"--expect", ScratchDir()}, zuvi::host::kExitFile, "is a directory"},
        {"an empty file", {"--expect", empty}, zuvi::host::kExitFile, "holds no CA PMT"},
        {"only comments", {"--expect", comments}, zuvi::host::kExitFile, "holds no CA PMT"},
#ifndef _WIN32
        {"/dev/null", {"--expect", "/dev/null"}, zuvi::host::kExitFile, "holds no CA PMT"},
#endif
        {"no such file",
         {"--expect", Scratch("nowhere.txt")},
         zuvi::host::kExitFile,
         "cannot open " + Scratch("nowhere.txt") + ": No such file or directory"},
        {"--save into a directory",
         {"--save", ScratchDir()},
         zuvi::host::kExitFile,
         "cannot write"},
        {"--save into no folder",
         {"--save", Scratch("no/such/folder.txt")},
         zuvi::host::kExitFile,
         "cannot write " + Scratch("no/such/folder.txt") + ": No such file or directory"},
        {"programs expected, one tuned",
         {"--expect", saved, "--program", "3"},
         zuvi::host::kExitExpectDiffers,
         "1 CA PMT does not match"},
        {"a save that checks its path first",
         {"--save", fresh, "--program", "9"},
         zuvi::host::kExitNoProgram,
         "no program 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ts", named.path, "--mmi", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = Simulate(args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Refused before the stream is read.
        EXPECT_EQ(run.With({"\"event\":\"stream\""}).size(),
                  c.code == zuvi::host::kExitFile ? 0u : 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    const SimRun one =
        Simulate({"--ts", named.path, "--mmi", "none", "--program", "3", "--expect", saved});
    // The compared entry comes first and the leftover one after it, so the list is not ordered by
    // program number.
    EXPECT_EQ(ResultsOf(one), (std::vector<std::string>{"3/1 same", "2/1 not tuned"}));
    std::remove(saved.c_str());
    std::remove(comments.c_str());
    std::remove(empty.c_str());
}

// Following, every CA PMT sent is saved in order and compared in order.
TEST(HostSimulatorExpectTest, FollowingComparesTheSequence) {
    const TempStream changing("host_simulator_test_expect_follow.ts", ChangingPmtStream());
    const std::string saved = Scratch("host_simulator_test_expect_follow.txt");
    const SimRun save =
        Simulate({"--ts", changing.path, "--mmi", "none", "--follow", "--save", saved});
    ASSERT_EQ(save.code, 0) << save.err;
    const std::vector<std::string> sent = save.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(sent.size(), 2u);
    std::ifstream in(saved);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Asks for the two lines directly one after the other, in the order they were sent; a file
    // that kept just the latest object of a program would fail here.
    EXPECT_NE(text.find("\n1 " + Field(sent[0], "bytes") + "\n1 " + Field(sent[1], "bytes") + "\n"),
              std::string::npos)
        << text;

    const SimRun same =
        Simulate({"--ts", changing.path, "--mmi", "none", "--follow", "--expect", saved});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(ResultsOf(same), (std::vector<std::string>{"1/1 same", "1/2 same"}));
    // Without --follow the second is never sent.
    const SimRun short_run = Simulate({"--ts", changing.path, "--mmi", "none", "--expect", saved});
    EXPECT_EQ(short_run.code, zuvi::host::kExitExpectDiffers);
    EXPECT_EQ(ResultsOf(short_run), (std::vector<std::string>{"1/1 same", "1/2 not sent"}));
    // The two in the other order: each differs from the one at its place.
    const std::string swapped =
        "1 " + Field(sent[1], "bytes") + "\n1 " + Field(sent[0], "bytes") + "\n";
    WriteFile(saved, Bytes(swapped.begin(), swapped.end()));
    const SimRun reordered =
        Simulate({"--ts", changing.path, "--mmi", "none", "--follow", "--expect", saved});
    EXPECT_EQ(reordered.code, zuvi::host::kExitExpectDiffers);
    EXPECT_EQ(ResultsOf(reordered), (std::vector<std::string>{"1/1 differs", "1/2 differs"}));
    std::remove(saved.c_str());
}

TEST(HostSimulatorFollowTest, ANewPmtVersionSetsTheServiceAgain) {
    const TempStream changing("host_simulator_test_follow.ts", ChangingPmtStream());
    const SimRun run = Simulate({"--ts", changing.path, "--mmi", "none", "--follow"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> ca = run.With({"\"event\":\"ca_pmt\""});
    ASSERT_EQ(ca.size(), 2u);
    EXPECT_EQ(Field(ca[0], "version"), "0");
    EXPECT_EQ(Field(ca[1], "version"), "1");
    EXPECT_EQ(run.With({"\"event\":\"pmt_change\",\"program\":1,\"pmt_pid\":256,\"old_version\":0,"
                        "\"version\":1,"
                        "\"changes\":[\"stream added: PID 0x0210 AC-3, CA "
                        "0x0B00/0x0205\"]}"})
                  .size(),
              1u);
    EXPECT_EQ(run.With({"\"call\":\"SetService\""}).size(), 2u);
    // A new PMT version counts as a change, not as a retune; the PAT was repeated without news,
    // hence 0 pat_changes.
    EXPECT_EQ(run.With({"{\"event\":\"follow_end\",\"changes\":1,\"pat_changes\":0,\"retunes\":0}"})
                  .size(),
              1u);
    // Without --follow the run ends after the first CA PMT.
    EXPECT_EQ(
        Simulate({"--ts", changing.path, "--mmi", "none"}).With({"\"event\":\"ca_pmt\""}).size(),
        1u);
}

// The PAT moves program 1's PMT and adds program 2, then drops program 1,
// then brings it back with a new PMT version.
TEST(HostSimulatorFollowTest, FollowsThePat) {
    // One stage of the broadcast: a PAT and the PMTs sent beside it. The PMTs are given apart from
    // the PAT so that a PID can go on after the PAT has dropped it.
    struct Round {
        Bytes pat;
        std::vector<Piece> pmts;
    };
    const auto pat = VersionedPatOf;
    // In the third stage program 1 already sends PMT version 1 on PID 0x0101, but the PAT does not
    // name the program. The simulator must leave it alone there and take up version 1 when the PAT
    // brings the program back in the fourth stage.
    const std::vector<Round> rounds = {
        {pat(0, {{1, 0x0100}}), {{0x0100, PmtOf(1, 0x0200, 1)}}},
        {pat(1, {{1, 0x0101}, {2, 0x0102}}),
         {{0x0101, PmtOf(1, 0x0200, 1)}, {0x0102, PmtOf(2, 0x0300, 1)}}},
        {pat(2, {{2, 0x0102}}), {{0x0101, PmtOf(1, 0x0200, 2, 1)}, {0x0102, PmtOf(2, 0x0300, 1)}}},
        {pat(3, {{1, 0x0101}, {2, 0x0102}}),
         {{0x0101, PmtOf(1, 0x0200, 2, 1)}, {0x0102, PmtOf(2, 0x0300, 1)}}},
    };
    zuvi::ts::TsWriter w;
    // The first round as long as the scan reads on for an SDT: the changes
    // come after it, while the simulator follows.
    for (const Round& r : rounds) {
        // The first stage is recognised by its address, so r has to be a reference; a copy would
        // have another address. It lasts kPatRepeats + 5 rounds, the others 3.
        const int repeats = &r == &rounds.front() ? zuvi::ts::StreamIntake::kPatRepeats + 5 : 3;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            w.Sections(0x0000, {r.pat});
            for (const Piece& p : r.pmts) w.Sections(p.pid, {p.section});
            w.NullPackets(1);
        }
    }
    const TempStream moving("host_simulator_test_follow_pat.ts", w.bytes());
    const SimRun run = Simulate({"--ts", moving.path, "--mmi", "none", "--follow"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> changes;
    for (const std::string& e : run.With({"\"event\":\"pat_change\""})) {
        changes.push_back(Field(e, "version") + ": " + e.substr(e.find("\"changes\":")));
    }
    EXPECT_EQ(changes,
              (std::vector<std::string>{
                  "1: \"changes\":[\"program 1: PMT PID 0x0100 -> 0x0101\",\"program 2 added, PMT "
                  "PID 0x0102\"]}",
                  "2: \"changes\":[\"program 1 removed\"]}",
                  "3: \"changes\":[\"program 1 added, PMT PID 0x0101\"]}"}));
    // The service set again on the new PID, not while the program was gone,
    // and when it came back with its new version.
    std::vector<std::string> services;
    for (const std::string& e : run.With({"\"call\":\"SetService\""})) {
        services.push_back(Field(e, "pmt_pid"));
    }
    // Three settings of the service: on 0x0100, on 0x0101 after the move, and on 0x0101 again
    // after the return. The versions below, 0, 0 and 1, show that the first two sent the same PMT
    // version.
    EXPECT_EQ(services, (std::vector<std::string>{"256", "257", "257"}));
    std::vector<std::string> versions;
    for (const std::string& e : run.With({"\"event\":\"ca_pmt\""}))
        versions.push_back(Field(e, "version"));
    EXPECT_EQ(versions, (std::vector<std::string>{"0", "0", "1"}));
    EXPECT_EQ(run.With({"\"event\":\"warning\"", "no longer in the PAT"}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"follow\""}).size(), 3u);
    // The move kept version 0: the service set again there, but no PMT change.
    EXPECT_EQ(
        run.With({"{\"event\":\"pmt_retune\",\"program\":1,\"pmt_pid\":257,\"version\":0}"}).size(),
        1u);
    EXPECT_EQ(run.With({"\"event\":\"pmt_change\""}).size(), 1u);
    EXPECT_EQ(run.With({"\"event\":\"pmt_change\"", "\"old_version\":0,\"version\":1"}).size(), 1u);
    // One PMT change, the three PAT versions after the first, and one retune for the move to
    // another PID under an unchanged version.
    EXPECT_EQ(run.With({"{\"event\":\"follow_end\",\"changes\":1,\"pat_changes\":3,\"retunes\":1}"})
                  .size(),
              1u);
}

// The selected track goes with a new version: the run carries on with the
// first track, as it would have started without --track.
TEST(HostSimulatorFollowTest, ATrackThatGoesFallsBackToTheFirst) {
    zuvi::ts::TsWriter w;
    for (int round = 0; round < 6; ++round) {
        w.Sections(0x0000, {PatOf({{1, 0x0100}})});
        w.Sections(0x0100, {round < 3 ? PmtOf(1, 0x0200, 2) : PmtOf(1, 0x0200, 1, 1)});
        w.NullPackets(1);
    }
    const TempStream fewer("host_simulator_test_follow_track.ts", w.bytes());
    const SimRun run = Simulate({"--ts", fewer.path, "--mmi", "none", "--follow", "--track", "1"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> selected;
    for (const std::string& e : run.With({"\"call\":\"SetService\""})) {
        selected.push_back(Field(e, "selected_track"));
    }
    EXPECT_EQ(selected, (std::vector<std::string>{"1", "0"}));
    // The fallback is announced once and is no error. At the start of a run a missing track ends
    // with kExitNoProgram, but here the service is already running.
    EXPECT_EQ(run.With({"\"event\":\"warning\"", "PMT version 1: program 1 has no track 1",
                        "the first audio track is selected instead"})
                  .size(),
              1u);
    EXPECT_EQ(run.With({"\"event\":\"ca_pmt\""}).size(), 2u);
}

TEST(HostSimulatorCaptureTest, ZapsThroughEveryProgramOfTheCaptures) {
    const std::string captures = std::string(ZUVI_SOURCE_ROOT) + "/../shared/ts/";
    // The multi-program capture starts with PMTs before its first PAT and
    // names its services in an SDT.
    const SimRun multi =
        Simulate({"--ts", captures + "multi-program.ts", "--zap", "all", "--mmi", "none"});
    ASSERT_EQ(multi.code, 0) << multi.err;
    const std::vector<std::string> programs = multi.With({"\"event\":\"program\""});
    ASSERT_EQ(programs.size(), 8u);
    for (const std::string& p : programs) {
        EXPECT_NE(Field(p, "service_name"), "") << p;
        EXPECT_EQ(Field(p, "pmt"), "true") << p;
    }
    EXPECT_EQ(
        multi.With({"\"event\":\"program\"", "\"program\":3410", "\"type_name\":\"HEVC\""}).size(),
        1u);
    std::vector<std::string> tuned;
    for (const std::string& e : multi.With({"\"event\":\"ca_pmt\""}))
        tuned.push_back(Field(e, "program"));
    EXPECT_EQ(tuned, (std::vector<std::string>{"3401", "3402", "3403", "3404", "3405", "3406",
                                               "3411", "3410"}));
    EXPECT_EQ(multi.With({"\"event\":\"zap_summary\"", "\"zaps\":8"}).size(), 1u);
    EXPECT_EQ(multi.With({"\"event\":\"ts_warning\""}).size(), 0u);

    const SimRun one = Simulate({"--ts", captures + "one-program-h264.ts", "--mmi", "none"});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.With({"\"event\":\"ca_pmt\"", "\"program\":4006"}).size(), 1u);
    EXPECT_EQ(one.With({"\"call\":\"SetService\"", "\"primary_pid\":1060"}).size(), 1u);
}

// ---- what the scan reads on for, and what the listing shows ----

// The run's output as a user reads it, without --json.
std::string TextOf(std::vector<std::string> args, int& code) {
    // The counterpart of Simulate for the text output. The text of both streams is joined,
    // standard output first, so errors stand at the end whatever the time they were written. The
    // exit code goes back through the reference.
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    zuvi::host::HostIo io;
    io.in = &in;
    code = RunHostSimulator(args, out, err, io);
    return out.str() + err.str();
}

// Program 1's PMT moves from 0x0100 to 0x0101 with the same version, leaves
// the PAT, comes back on 0x0102 with version 1, then version 2 follows: all
// within 2.5 s of PCR time, while the scan reads on for a CAT (its programs
// have CA descriptors) that only `with_cat` brings at the start.
Bytes MovingProgramStream(bool with_cat) {
    const auto pat = VersionedPatOf;
    zuvi::ts::TsWriter w;
    // With the CAT at the start the scan has what it waits for and can end early; without it the
    // scan runs on through the changes. Both streams are otherwise equal, which lets the test ask
    // for the same result.
    if (with_cat) {
        zuvi::ts::Cat cat;
        cat.descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0310)};
        w.Sections(zuvi::ts::kCatPid, {zuvi::ts::SerializeCat(cat)});
    }
    w.Sections(zuvi::ts::kSdtPid, {SdtOf({{1, 1, "Lab", "One"}})});
    for (int round = 0; round < 25; ++round) {
        // Five rounds make a stage: rounds 0 to 4 are stage 0, rounds 20 to 24 stage 4. The three
        // arrays below are read with this index, so their entries must stay aligned.
        const int stage = round / 5;
        const Bytes pats[] = {pat(0, {{1, 0x0100}}), pat(1, {{1, 0x0101}}), pat(2, {}),
                              pat(3, {{1, 0x0102}}), pat(3, {{1, 0x0102}})};
        // In stage 2 the PMT goes on at 0x0101 although the PAT is empty, so the program is gone
        // by the word of the PAT alone. Stages 3 and 4 share a PAT and differ in the PMT version.
        const uint16_t pmt_pids[] = {0x0100, 0x0101, 0x0101, 0x0102, 0x0102};
        const uint8_t versions[] = {0, 0, 0, 1, 2};
        w.Sections(zuvi::ts::kPatPid, {pats[stage]});
        w.Sections(pmt_pids[stage], {PmtOf(1, 0x0200, 1, versions[stage])});
        for (int half = 0; half < 2; ++half) {
            const uint64_t ms =
                100u * static_cast<uint64_t>(round) + 50u * static_cast<uint64_t>(half);
            // A round lasts 100 ms of PCR time in two halves of 50 ms; the last PCR stands 2450 ms
            // after the first. The video PID carries the PCR, as the PMT says; the audio packet
            // beside it has none.
            w.EsPacket(0x0200, true, zuvi::ts::PcrField(90000 + 90 * ms), 0xE0, 0);
            w.EsPacket(0x0201, true, std::nullopt, 0xC0, 0);
        }
    }
    return w.bytes();
}

// What --follow sees does not depend on how long the scan read on first.
TEST(HostSimulatorFollowTest, ReadingOnForACatChangesNothingFollowed) {
    for (const bool with_cat : {true, false}) {
        SCOPED_TRACE(with_cat ? "with a CAT" : "without a CAT");
        const TempStream moving("host_simulator_test_moving.ts", MovingProgramStream(with_cat));
        const SimRun run = Simulate({"--ts", moving.path, "--mmi", "none", "--follow"});
        ASSERT_EQ(run.code, 0) << run.err;
        std::vector<std::string> services;
        for (const std::string& e : run.With({"\"call\":\"SetService\""})) {
            services.push_back(Field(e, "pmt_pid"));
        }
        // A setting for the start, the move, the return on a third PID and the last version. The
        // last two are both on 258, told apart by the versions 1 and 2 below. A run whose scan had
        // already read the later stages must still report the earlier ones.
        EXPECT_EQ(services, (std::vector<std::string>{"256", "257", "258", "258"}));
        std::vector<std::string> versions;
        for (const std::string& e : run.With({"\"event\":\"ca_pmt\""})) {
            versions.push_back(Field(e, "version"));
        }
        EXPECT_EQ(versions, (std::vector<std::string>{"0", "0", "1", "2"}));
        EXPECT_EQ(run.With({"{\"event\":\"follow_end\",\"changes\":2,\"pat_changes\":3,"
                            "\"retunes\":1}"})
                      .size(),
                  1u);
    }
}

// Every CA PMT sent is saved, in the order the card received it, and a
// run that sends them again matches it.
TEST(HostSimulatorExpectTest, SavesEveryCaPmtInTheOrderSent) {
    const TempStream named("host_simulator_test_save_order.ts", kNamed);
    const std::string saved = Scratch("host_simulator_test_save_order.txt");
    const SimRun save =
        Simulate({"--ts", named.path, "--mmi", "none", "--zap", "2,3,2", "--save", saved});
    ASSERT_EQ(save.code, 0) << save.err;
    std::vector<std::string> sent;
    for (const std::string& e : save.With({"\"event\":\"ca_pmt\""})) {
        sent.push_back(Field(e, "program") + " " + Field(e, "bytes"));
    }
    ASSERT_EQ(sent.size(), 3u);
    std::ifstream in(saved);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    EXPECT_EQ(lines, sent);
    const SimRun again =
        Simulate({"--ts", named.path, "--mmi", "none", "--zap", "2,3,2", "--expect", saved});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(ResultsOf(again), (std::vector<std::string>{"2/1 same", "2/2 same", "3/1 same"}));
    // Only the first program of --zap is the one selected.
    EXPECT_EQ(save.With({"\"event\":\"program\"", "\"selected\":true"}).size(), 1u);
    EXPECT_EQ(save.With({"\"event\":\"program\"", "\"program\":2", "\"selected\":true"}).size(),
              1u);
    std::remove(saved.c_str());
}

TEST(HostSimulatorStreamTest, WithoutAPatItShowsWhatItFound) {
    zuvi::ts::Cat cat;
    cat.descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0310)};
    const TempStream cut("host_simulator_test_no_pat.ts",
                         StreamOf({{zuvi::ts::kCatPid, zuvi::ts::SerializeCat(cat)},
                                   {0x0100, PmtOf(1, 0x0200, 1)}}));
    // Even the failing run reports what it could read, stream, CAT and PID map, ahead of the
    // error. The CAT has 3 packets because StreamOf repeats its pieces three times.
    const SimRun run = Simulate({"--ts", cut.path, "--list"});
    EXPECT_EQ(run.code, zuvi::host::kExitNoPsi);
    EXPECT_NE(run.err.find("no PAT within"), std::string::npos) << run.err;
    EXPECT_EQ(run.Names(), (std::vector<std::string>{"stream", "cat", "pid_map", "error", "exit"}));
    EXPECT_EQ(
        run.With({"\"event\":\"pid_map\"", "{\"pid\":1,\"packets\":3,", "\"what\":\"CAT\""}).size(),
        1u);
}

// Figures of a real capture's PID map against a count of our own over the
// same packets: the first `packets` of the file, 188 bytes each.
struct PidFigures {
    uint64_t packets = 0, even = 0, odd = 0, continuity_errors = 0;
    // -1 means that no packet with a counter has been seen on the PID. `repeated` remembers that
    // the last counter value has already come a second time.
    int last_cc = -1;
    bool repeated = false;
};

std::map<uint16_t, PidFigures> CountPids(const Bytes& file, uint64_t packets, uint64_t& bitrate) {
    std::map<uint16_t, PidFigures> pids;
    // The first PID with a PCR becomes the clock of the count; PCRs of other PIDs are ignored,
    // since programs may run on clocks of their own.
    int pcr_pid = -1;
    uint64_t first_at = 0, last_at = 0, first_pcr = 0, last_pcr = 0;
    for (uint64_t i = 0; i < packets; ++i) {
        const uint8_t* p = file.data() + i * 188;
        const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
        const bool adaptation = (p[3] & 0x20) != 0, payload = (p[3] & 0x10) != 0;
        const int cc = p[3] & 0x0F;
        const int scrambling = p[3] >> 6;
        PidFigures& f = pids[pid];
        ++f.packets;
        // Packets without payload are left out, as they have nothing that could be scrambled. In
        // the two-bit field 2 is the even key and 3 the odd one.
        if (payload && scrambling == 2) ++f.even;
        if (payload && scrambling == 3) ++f.odd;
        // The flag byte exists only if the adaptation field has a length above 0, so the length is
        // tested before the byte is read as flags. A set flag announces a jump of the counter,
        // which is then no error.
        const bool discontinuity = adaptation && p[4] > 0 && (p[5] & 0x80) != 0;
        // Counters of packets without payload do not advance, and those of null packets have no
        // meaning, so neither takes part.
        if (payload && pid != 0x1FFF) {
            if (f.last_cc >= 0 && !discontinuity) {
                // A packet may be sent twice in a row with the same counter. The first repeat is
                // accepted, each further one is an error: 5, 5, 5 counts one. The continue leaves
                // last_cc as it is and also skips the PCR below, so a repeated packet does not
                // move the clock.
                if (cc == f.last_cc) {
                    if (f.repeated) ++f.continuity_errors;
                    f.repeated = true;
                    continue;
                }
                // The counter has four bits, so 15 is followed by 0: (15 + 1) & 15. A gap counts
                // once, however many packets are missing.
                if (cc != ((f.last_cc + 1) & 15)) ++f.continuity_errors;
            }
            f.last_cc = cc;
            f.repeated = false;
        }
        // A PCR needs an adaptation field of at least 7 bytes, one for the flags and six for the
        // clock, and the PCR flag.
        if (adaptation && p[4] >= 7 && (p[5] & 0x10) != 0 && (pcr_pid < 0 || pcr_pid == pid)) {
            // Puts together the 33 bits of the 90 kHz base from four whole bytes and the top bit
            // of the fifth. The 27 MHz extension behind it is left out, so times are exact to one
            // tick of 90 kHz.
            const uint64_t pcr = uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 | uint64_t{p[8]} << 9 |
                                 uint64_t{p[9]} << 1 | p[10] >> 7;
            if (pcr_pid < 0) {
                pcr_pid = pid;
                first_at = i;
                first_pcr = pcr;
            }
            last_at = i;
            last_pcr = pcr;
        }
    }
    // The base wraps at 2 to the power of 33. Masking the difference gives the right distance
    // across the wrap: from 2^33 - 100 to 50 it is 150 ticks.
    const uint64_t ticks = (last_pcr - first_pcr) & ((uint64_t{1} << 33) - 1);
    // Bits between the two outer PCR packets times 90000 ticks a second, divided by the ticks.
    // 1000 packets in 90000 ticks are 1504000 bits a second. With no time between the PCRs the
    // result is 0, which the test reads as no bitrate.
    bitrate = ticks == 0 ? 0 : (last_at - first_at) * 188 * 8 * 90000 / ticks;
    return pids;
}

TEST(HostSimulatorCaptureTest, ThePidMapOfARealCaptureMatchesAnIndependentCount) {
    const std::string captures = std::string(ZUVI_SOURCE_ROOT) + "/../shared/ts/";
    // `roles` holds pairs: the start of a PID's entry, then the text that entry must show.
    struct Case {
        const char* file;
        std::vector<std::string> roles;  // some PIDs' "what"
    };
    const Case cases[] = {
        {"scrambled.ts",
         {"{\"pid\":0,", "\"what\":\"PAT\"", "{\"pid\":110,", "\"what\":\"PMT of program 257\"",
          "{\"pid\":120,", "\"what\":\"H.264 of program 257\"", "{\"pid\":140,",
          "\"what\":\"DVB subtitles of program 257\""}},
        // It has continuity errors of its own.
        {"sdt-version-2.ts",
         {"{\"pid\":400,", "\"what\":\"PMT of program 1045\"", "{\"pid\":17,",
          "\"what\":\"SDT/BAT\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(captures + c.file, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(file.empty()) << captures << c.file;
        const SimRun run = Simulate({"--ts", captures + c.file, "--list"});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> map = run.With({"\"event\":\"pid_map\""});
        ASSERT_EQ(map.size(), 1u);
        // The scan decides how much of the file it reads, so the count takes over its number of
        // packets. Both then cover the same part; a count of the whole file would differ wherever
        // the scan stopped early.
        const uint64_t packets = std::stoull(Field(map[0], "packets"));
        ASSERT_LE(packets * 188, file.size());
        uint64_t bitrate = 0;
        const std::map<uint16_t, PidFigures> pids = CountPids(file, packets, bitrate);
        // No bitrate without two PCRs among the packets read.
        const auto rate_of = [&](uint64_t n) {
            // The share of a PID is worked out in integers, product first and division last,
            // because the expected text must agree to the last digit with the figure in the event.
            return bitrate == 0 ? std::string("null") : std::to_string(bitrate * n / packets);
        };
        EXPECT_EQ(Field(map[0], "bitrate"), rate_of(packets));
        uint64_t errors = 0, scrambled = 0;
        for (const auto& [pid, f] : pids) {
            // Ends with a comma so that continuity_errors 1 cannot match 10. The lookup finds the
            // entry by PID, and the count of entries below makes sure there is none beyond these.
            const std::string figures =
                "{\"pid\":" + std::to_string(pid) + ",\"packets\":" + std::to_string(f.packets) +
                ",\"bitrate\":" + rate_of(f.packets) + ",\"even\":" + std::to_string(f.even) +
                ",\"odd\":" + std::to_string(f.odd) +
                ",\"continuity_errors\":" + std::to_string(f.continuity_errors) + ",";
            EXPECT_NE(map[0].find(figures), std::string::npos) << figures;
            errors += f.continuity_errors;
            scrambled += f.even + f.odd;
        }
        // Every PID listed, none more.
        size_t listed = 0;
        for (size_t at = map[0].find("{\"pid\":"); at != std::string::npos;
             at = map[0].find("{\"pid\":", at + 1)) {
            ++listed;
        }
        EXPECT_EQ(listed, pids.size());
        for (size_t i = 0; i + 1 < c.roles.size(); i += 2) {
            const size_t at = map[0].find(c.roles[i]);
            ASSERT_NE(at, std::string::npos) << c.roles[i];
            // Both searches start at the entry's position. Equal positions mean that the first
            // "what" after the PID is the expected one; a match in a later entry would lie further
            // on.
            EXPECT_EQ(map[0].find(c.roles[i + 1], at), map[0].find("\"what\":", at)) << c.roles[i];
        }
        // What each capture is known to hold.
        EXPECT_EQ(scrambled > 0, std::string(c.file) == "scrambled.ts");
        EXPECT_EQ(errors > 0, std::string(c.file) == "sdt-version-2.ts");
    }
}

TEST(HostSimulatorCaptureTest, ScrambledAndRenamedCaptures) {
    const std::string captures = std::string(ZUVI_SOURCE_ROOT) + "/../shared/ts/";
    // Its PMT has no CA descriptor: the module is asked for the video and
    // the first audio track, and the other two audio tracks are warned of.
    const SimRun scrambled = Simulate({"--ts", captures + "scrambled.ts", "--mmi", "none"});
    ASSERT_EQ(scrambled.code, 0) << scrambled.err;
    std::vector<std::string> warned;
    // The first 25 characters reach up to the bracket after the PID, which leaves out the type
    // name: "program 257: PID 0x0083 (" is 25 long.
    for (const std::string& e : scrambled.With({"\"event\":\"warning\"", "is scrambled"})) {
        warned.push_back(Field(e, "message").substr(0, 25));
    }
    EXPECT_EQ(warned,
              (std::vector<std::string>{"program 257: PID 0x0083 (", "program 257: PID 0x0084 ("}));
    EXPECT_EQ(scrambled.With({"\"event\":\"program\"", "\"scrambling\":[\"even\"]"}).size(), 1u);
    // Named only by the second version of its SDT.
    const SimRun renamed =
        Simulate({"--ts", captures + "sdt-version-2.ts", "--mmi", "none", "--service", "France 5"});
    ASSERT_EQ(renamed.code, 0) << renamed.err;
    EXPECT_EQ(renamed.With({"\"event\":\"ca_pmt\"", "\"program\":1045"}).size(), 1u);
}

// The text listing: service types, the network, the CAT's malformed CA
// descriptor, many CA descriptors wrapped, a name's line break, and the
// summary of warnings none of which was shown.
TEST(HostSimulatorNamesTest, TheTextListingSaysItAll) {
    zuvi::ts::Pmt pmt = ProgramPmt(1, 0x0200, 0);
    std::vector<zuvi::ts::Descriptor> many;
    for (uint16_t i = 0; i < 6; ++i) many.push_back(zuvi::ts::MakeCaDescriptor(0x0B00, 0x0400 + i));
    pmt.streams.push_back({0x04, 0x0201, many});
    zuvi::ts::Cat cat;
    cat.descriptors = {zuvi::ts::MakeCaDescriptor(0x0B00, 0x0310),
                       zuvi::ts::Descriptor{0x09, {0x0B, 0x00}}};
    zuvi::ts::Nit nit;
    nit.network_id = 9;
    nit.descriptors = {zuvi::ts::MakeNetworkNameDescriptor("Lab Net")};
    Bytes stream = {0x00};  // a byte before the first packet: one resync warning
    const Bytes packets = StreamOf(
        {{zuvi::ts::kPatPid, PatOf({{1, 0x0100}, {2, 0x0101}})},
         {zuvi::ts::kSdtPid, SdtOf({{1, 0x19, "Lab", "Two\x8Alines"}, {2, 0x02, "Lab", "Radio"}})},
         {zuvi::ts::kCatPid, zuvi::ts::SerializeCat(cat)},
         {zuvi::ts::kNitPid, zuvi::ts::SerializeNit(nit)},
         {0x0100, zuvi::ts::SerializePmt(pmt)},
         {0x0101, PmtOf(2, 0x0300, 1)}});
    stream.insert(stream.end(), packets.begin(), packets.end());
    const TempStream listed("host_simulator_test_text.ts", stream);
    int code = -1;
    // One call gives the whole text for the checks. The limit of 0 hides the resync warning caused
    // by the leading byte, which leaves just the summary line to mention it.
    const std::string text = TextOf({"--ts", listed.path, "--list", "--max-warnings", "0"}, code);
    EXPECT_EQ(code, 0) << text;
    // The name holds 0x8A, the DVB code for a line break, so the entry is split over two lines.
    // The two halves are looked for apart, which leaves open what stands in front of the second.
    for (const std::string& expected :
         {std::string("ts       program 1 \"Two\n"),
          std::string("lines\" (Lab), H.264 HD digital television, PMT PID 0x0100  (selected)\n"),
          std::string("program 2 \"Radio\" (Lab), digital radio, PMT PID 0x0101\n"),
          std::string("network \"Lab Net\", network_id 9 (NIT version 0 on PID 0x0010)\n"),
          std::string("CAT version 0: 1 EMM PID, 1 malformed CA descriptor\n"),
          std::string("malformed CA descriptor of 2 bytes, below its 4 fixed bytes\n"),
          std::string("1 resync warning not shown (--max-warnings 0)\n")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // Six CA descriptors on one stream, every one there, no line too long.
    for (uint16_t i = 0; i < 6; ++i) {
        char pid[32];
        std::snprintf(pid, sizeof pid, "CA_PID 0x%04X", 0x0400 + i);
        EXPECT_NE(text.find(pid), std::string::npos) << pid;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("CA_system_ID") != std::string::npos) {
            EXPECT_LE(line.size(), 23u + 100u + 1u) << line;
        }
    }
}

TEST(HostInputTest, TakesTheRtpHeaderOffADatagram) {
    // Seven packets, 1316 bytes, are the usual load of a datagram, since eight would not fit an
    // Ethernet frame of 1500 bytes.
    Bytes packets(kOneProgram.begin(), kOneProgram.begin() + 7 * 188);
    // Twelve bytes of RTP header: 0x80 is version 2 with no padding, extension or CSRC, and 0x21
    // payload type 33, MPEG transport stream.
    Bytes rtp = {0x80, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    rtp.insert(rtp.end(), packets.begin(), packets.end());
    // Two CSRCs and a header extension of one word.
    Bytes extended = {0x92, 0x21, 0x00, 0x02, 0, 0, 0,    0,    0,    0,    0, 1, 1, 2,
                      3,    4,    5,    6,    7, 8, 0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9};
    // 0x92 adds the extension bit and a count of 2. The packets therefore start at 12 + 2 x 4 + 4
    // + 4 = 28 bytes: header, two CSRCs, extension header, one extension word.
    extended.insert(extended.end(), packets.begin(), packets.end());
    for (const Bytes* datagram : {&packets, &rtp, &extended}) {
        const std::span<const uint8_t> payload = zuvi::host::DatagramPayload(*datagram);
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), packets);
    }
    const Bytes header_only(rtp.begin(), rtp.begin() + 12);
    EXPECT_TRUE(zuvi::host::DatagramPayload(header_only).empty());
    // The P bit: the last byte counts the padding at the end, itself included.
    Bytes padded = rtp;
    // 0x80 becomes 0xA0. Four bytes are appended and the last one says 4, so the payload has to
    // end where the packets do.
    padded[0] |= 0x20;
    padded.insert(padded.end(), {0, 0, 0, 4});
    const std::span<const uint8_t> unpadded = zuvi::host::DatagramPayload(padded);
    EXPECT_EQ(Bytes(unpadded.begin(), unpadded.end()), packets);
    // 192-byte packets, a time code before each sync byte.
    const Bytes timed = zuvi::ts::Repack(packets, 192);
    // Here the payload begins with a time code and not with a sync byte, so the header cannot be
    // found by looking for 0x47 right behind it.
    Bytes rtp_timed(rtp.begin(), rtp.begin() + 12);
    rtp_timed.insert(rtp_timed.end(), timed.begin(), timed.end());
    const std::span<const uint8_t> unwrapped = zuvi::host::DatagramPayload(rtp_timed);
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.end()), timed);
}

#ifndef _WIN32
// ---- the executable as a process: pipes, Ctrl-C, a terminal ----

struct Child {
    // A running bdaext-host. Output is gathered in the two texts as the waiting functions poll, so
    // they hold what has been read up to now. Both descriptors are non-blocking, set by Spawn,
    // which Drain needs in order to return while the child is still running.
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
    std::string out_text;
    std::string err_text;

    // Reads what is there until `text` has appeared on `which` or `ms` passed.
    bool WaitFor(const std::string& text, bool on_err, int ms) {
        // Looks at the gathered text from its start, so output that came during an earlier wait
        // counts too. Time is counted in steps of 10 ms and is a lower bound, as the reading takes
        // time as well.
        for (int waited = 0; waited < ms; waited += 10) {
            Drain();
            if ((on_err ? err_text : out_text).find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    void Drain() {
        // Reads each pipe until it has nothing more at the moment or is at its end; both leave the
        // loop. Emptying the two in turn matters, because a child whose pipe is full stops in its
        // write and would not get to its end.
        for (auto [fd, into] : {std::pair<int, std::string*>{out, &out_text}, {err, &err_text}}) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
        }
    }
    // Returns the exit code, 1000 plus the signal number for a child ended by a signal, such as
    // 1009 for SIGKILL, or -1 if it had to be killed after about 20 seconds. Exit codes go up to
    // 255, so the three cannot be confused.
    int Wait() {
        int status = 0;
        for (int waited = 0; waited < 20000; waited += 10) {
            Drain();
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child can have written between the last read and its end. What is left in
                // the pipes is read here, otherwise its closing events could be missing.
                Drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

// bdaext-host beside this test, `in` as its standard input.
Child Spawn(const std::vector<std::string>& args, int in) {
    int out[2], err[2];
    // O_CLOEXEC closes the pipe ends in the child. It keeps the copies made by dup2, as those lack
    // the flag, so it owns its three standard descriptors and no spare ends that would hold a pipe
    // open.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string exe = testkit::programDirectory() + "/bdaext-host";
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change from here until posix_spawn
    // has returned. The list ends with a null pointer, as the call requires.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. Were these left open in the test, the read ends would not
    // reach the end of the output after the child is gone.
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    fcntl(child.out, F_SETFL, O_NONBLOCK);
    fcntl(child.err, F_SETFL, O_NONBLOCK);
    return child;
}

TEST(HostProcessTest, CtrlCTearsDownAndExits130) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // The answers never come: the run waits on its standard input.
    Child child = Spawn({"--json", "--ts", kSample, "--mmi", "-"}, in[0]);
    // The child has its copy. The write end in[1] stays open until the child is gone: closed
    // early, it would look like the end of the answers, and the run would close by itself before
    // the signal.
    close(in[0]);
    ASSERT_TRUE(child.WaitFor("\"event\":\"mmi_screen\"", false, 10000)) << child.out_text;
    kill(child.pid, SIGINT);
    EXPECT_EQ(child.Wait(), zuvi::host::kExitInterrupted) << child.err_text;
    close(in[1]);
    const std::string& out = child.out_text;
    for (const char* step :
         {"\"event\":\"mmi_answer\",\"screen\":\"\",\"action\":\"close\",\"reason\":"
          "\"interrupted\"}",
          "\"call\":\"CloseMmi\"",
          "\"event\":\"call\",\"call\":\"EnableCi\",\"args\":{\"on\":false}}",
          "\"call\":\"BdaExt_DestroyInstance\"", "\"event\":\"check\",\"clean\":true",
          "\"event\":\"unload\"", "\"event\":\"interrupted\"",
          "\"event\":\"exit\",\"exit_code\":130}\n"}) {
        EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    }
    EXPECT_NE(child.err_text.find("bdaext-host: interrupted"), std::string::npos) << child.err_text;
}

// A DiSEqC message's repeats are one call the host cannot cut short: Ctrl-C
// is answered while it runs, and the run ends once it returns.
TEST(HostProcessTest, CtrlCDuringALongRepeatIsAnsweredAtOnce) {
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // 100 transmissions with 50 ms pauses take 99 x 50 = 4950 ms, long enough for the signal to
    // arrive during the call and well below the 20 seconds that Wait allows.
    Child child = Spawn(
        {"--json", "--mmi", "none", "--diseqc", "E0 10 38 F0", "--repeat", "100", "--delay", "50"},
        nothing);
    close(nothing);
    ASSERT_TRUE(child.WaitFor("\"event\":\"call\",\"call\":\"SendSatCommand\"", false, 10000))
        << child.out_text;
    kill(child.pid, SIGINT);
    EXPECT_EQ(child.Wait(), zuvi::host::kExitInterrupted) << child.err_text;
    const std::string& out = child.out_text;
    // The message has to stand before the return event. That shows the signal was answered while
    // SendSatCommand was still running, not after it had come back.
    const size_t heard = out.find("interrupted: SendSatCommand cannot be cut short");
    const size_t returned = out.find("\"event\":\"return\",\"call\":\"SendSatCommand\"");
    ASSERT_NE(heard, std::string::npos) << out;
    ASSERT_NE(returned, std::string::npos) << out;
    EXPECT_LT(heard, returned) << out;
    EXPECT_NE(out.find("\"event\":\"exit\",\"exit_code\":130}"), std::string::npos) << out;
}

TEST(HostProcessTest, CtrlCAtAHiddenPromptGivesTheTerminalItsEchoBack) {
    // A pseudo-terminal stands in for a person at a screen: the test types into the master end and
    // the child has the other end as its standard input. O_NOCTTY keeps either from becoming the
    // controlling terminal of the test.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Without --mmi and with a terminal as standard input, the host asks for its answers. The
    // questions come on standard error, which keeps them apart from the events on standard output.
    Child child = Spawn({"--json", "--ts", kSample}, terminal);
    ASSERT_TRUE(child.WaitFor("choice (", true, 10000)) << child.err_text;
    ASSERT_EQ(write(master, "3\n", 2), 2);
    ASSERT_TRUE(child.WaitFor("answer (4 characters", true, 10000)) << child.err_text;
    termios t{};
    // The prompt can appear a moment before echo is switched off, so the setting is polled for up
    // to 2 seconds. `t` lives outside the loop because the check after it looks at the last state
    // read.
    for (int waited = 0; waited < 2000; waited += 10) {
        ASSERT_EQ(tcgetattr(terminal, &t), 0);
        if ((t.c_lflag & ECHO) == 0) break;
        usleep(10000);
    }
    EXPECT_EQ(t.c_lflag & ECHO, 0u) << "the PIN is typed without echo";
    kill(child.pid, SIGINT);
    EXPECT_EQ(child.Wait(), zuvi::host::kExitInterrupted) << child.err_text;
    // The settings belong to the terminal and outlive the child, so they can be read here after it
    // has ended. Without the reset, a user's shell would go on without showing what is typed.
    ASSERT_EQ(tcgetattr(terminal, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo restored";
    EXPECT_NE(child.out_text.find("\"event\":\"exit\",\"exit_code\":130}"), std::string::npos);
    close(terminal);
    close(master);
}

TEST(HostProcessTest, ReadsAPipeOnceAndWaitsForItNoLongerThanTheTimeout) {
    const std::string fifo = Scratch("host_simulator_test.fifo");
    // mkfifo fails if the name exists, and an aborted run could have left one.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer at all: no data within the time-out.
    const auto start = std::chrono::steady_clock::now();
    const SimRun silent = Simulate({"--ts", fifo, "--timeout", "300"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(silent.code, zuvi::host::kExitFile);
    EXPECT_NE(silent.err.find("no data from " + fifo + " within 300 ms"), std::string::npos)
        << silent.err;
    // Lets the reader still waiting in its open go.
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    std::remove(fifo.c_str());

    // A writer that sends the stream once and closes, on a pipe of its own:
    // the reader let go above may not have left its open yet, and on the
    // same pipe it would take part of the stream.
    const std::string fedFifo = Scratch("host_simulator_test.fed.fifo");
    std::remove(fedFifo.c_str());
    ASSERT_EQ(mkfifo(fedFifo.c_str(), 0600), 0);
    std::ifstream file(kSample, std::ios::binary);
    const std::string sample((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    // Opening a pipe for writing waits until a reader has opened it, so the writer needs a thread
    // of its own beside the simulator. It uses local variables by reference and is joined before
    // they go.
    testkit::TkThread writer([&] {
        std::ofstream pipe_out(fedFifo, std::ios::binary);
        pipe_out << sample;
    });
    const SimRun fed = Simulate({"--ts", fedFifo, "--mmi", "none"});
    writer.join();
    EXPECT_EQ(fed.code, 0) << fed.err;
    EXPECT_EQ(fed.With({"\"event\":\"ca_pmt\"", "\"program\":257"}).size(), 1u);
    std::remove(fedFifo.c_str());

    // Standard input, by '-' and by its device name.
    for (const char* name : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(name);
        int in_pipe[2];
        ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
        Child child = Spawn({"--json", "--ts", name, "--mmi", "none"}, in_pipe[0]);
        close(in_pipe[0]);
        // The whole sample goes in at once, before the child's output is read. It is under 40 KiB,
        // as its own test checks, and a Linux pipe holds 64 KiB by default, so the write does not
        // depend on how fast the child reads.
        ASSERT_EQ(write(in_pipe[1], sample.data(), sample.size()),
                  static_cast<ssize_t>(sample.size()));
        close(in_pipe[1]);
        EXPECT_EQ(child.Wait(), 0) << child.err_text;
        EXPECT_NE(child.out_text.find("\"event\":\"ca_pmt\""), std::string::npos) << child.out_text;
    }
}

// Sends `stream` to the loopback address only, 7 packets a datagram (with
// an RTP header if asked), until stopped or two seconds have passed.
class UdpSender {
public:
    // `stream` is held by reference and used by the thread, so it must outlive the sender. The
    // destructor stops the thread, which lets a test leave early after a failed ASSERT.
    UdpSender(uint16_t port, const Bytes& stream, bool rtp)
        : thread_([this, port, &stream, rtp] { Send(port, stream, rtp); }) {}
    ~UdpSender() { Stop(); }
    void Stop() {
        done_ = true;
        thread_.join();
    }

private:
    void Send(uint16_t port, const Bytes& stream, bool rtp) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint16_t sequence = 0;
        // 200 rounds with 10 ms between them are the two seconds. Repeating the stream lets a
        // reader that opens its socket late still get a whole copy.
        for (int round = 0; round < 200 && !done_; ++round) {
            for (size_t at = 0; at < stream.size(); at += 7 * 188) {
                Bytes datagram;
                if (rtp) {
                    datagram = {0x80,
                                0x21,
                                static_cast<uint8_t>(sequence >> 8),
                                static_cast<uint8_t>(sequence),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                1};
                }
                ++sequence;
                // The last datagram may be shorter: a stream of 15 packets goes out as 7, 7 and 1.
                const size_t n = std::min<size_t>(7 * 188, stream.size() - at);
                datagram.insert(datagram.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                                stream.begin() + static_cast<ptrdiff_t>(at + n));
                sendto(s, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            usleep(10000);
        }
        close(s);
    }

    // Atomic because the test sets it while the thread reads it. It stands ahead of thread_ so
    // that it is initialised before the thread starts; members are constructed in the order of
    // declaration.
    std::atomic<bool> done_{false};
    testkit::TkThread thread_;
};

// Datagrams of seven packets to the loopback address, an RTP header with
// padding (the P bit) on each when asked.
void SendDatagrams(int s, uint16_t port, const Bytes& stream, bool rtp, uint16_t& sequence) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t at = 0; at < stream.size(); at += 7 * 188) {
        Bytes datagram;
        if (rtp) {
            datagram = {0xA0,
                        0x21,
                        static_cast<uint8_t>(sequence >> 8),
                        static_cast<uint8_t>(sequence),
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        1};
        }
        ++sequence;
        const size_t n = std::min<size_t>(7 * 188, stream.size() - at);
        datagram.insert(datagram.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                        stream.begin() + static_cast<ptrdiff_t>(at + n));
        // Three bytes of padding, whose last one says how many there are. Taken for stream data,
        // they would push the packets of the next datagram out of step by 3 bytes.
        if (rtp) datagram.insert(datagram.end(), {0xEE, 0xEE, 3});
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
}

TEST(HostProcessTest, ASenderThatGoesQuietLosesNoPacket) {
    // A port between 20000 and 39999 from the process id, so that test processes running side by
    // side rarely meet. The 7 sets it apart from the port of ReadsAStreamSentOverUdp.
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + 7) % 20000);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    for (const bool with_rtp : {false, true}) {
        SCOPED_TRACE(with_rtp ? "RTP" : "plain");
        const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Long enough that a packet held until it ends would fail the wait below.
        Child child =
            Spawn({"--json", "--udp", address, "--mmi", "none", "--follow", "--timeout", "120000"},
                  devnull);
        close(devnull);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        uint16_t sequence = 0;
        zuvi::ts::TsWriter w;  // one writer: the continuity counters go on
        size_t sent = 0;
        const auto send_new = [&] {
            SendDatagrams(s, port,
                          Bytes(w.bytes().begin() + static_cast<ptrdiff_t>(sent), w.bytes().end()),
                          with_rtp, sequence);
            sent = w.bytes().size();
        };
        // Version 0 until the simulator follows the PMT...
        for (int i = 0; i < 2000 && !child.WaitFor("\"event\":\"follow\"", false, 10); ++i) {
            w.Sections(0x0011, {SdtOf({})});
            w.Sections(0x0000, {PatOf({{1, 0x0100}})});
            w.Sections(0x0100, {PmtOf(1, 0x0200, 1)});
            // Three section packets and four null packets make seven, one full datagram per turn.
            w.NullPackets(4);
            send_new();
        }
        ASSERT_TRUE(child.WaitFor("\"event\":\"follow\"", false, 10)) << child.err_text;
        // ...then version 1 in the last packet before the sender goes quiet.
        w.NullPackets(6);
        // Six null packets and this PMT fill one datagram, with the PMT as its last packet.
        // Nothing follows it, so a reader that waits for the next packet before handing on the
        // last would not report the change.
        w.Sections(0x0100, {PmtOf(1, 0x0200, 2, 1)});
        send_new();
        // 30 seconds to wait against a --timeout of 120: the event must come from the packet
        // itself, not from the end of the stream.
        EXPECT_TRUE(child.WaitFor("\"event\":\"pmt_change\"", false, 30000)) << child.out_text;
        close(s);
        kill(child.pid, SIGINT);
        EXPECT_EQ(child.Wait(), zuvi::host::kExitInterrupted) << child.err_text;
    }
}

TEST(HostProcessTest, ReadsAStreamSentOverUdp) {
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    for (const bool with_rtp : {false, true}) {
        SCOPED_TRACE(with_rtp ? "RTP" : "plain");
        UdpSender sender(port, kNamed, with_rtp);
        const SimRun run = Simulate({"--udp", address, "--mmi", "none", "--timeout", "2000"});
        sender.Stop();
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.With({"\"event\":\"stream\"", "\"file\":\"udp://" + address + "\""}).size(),
                  1u);
        EXPECT_EQ(run.With({"\"event\":\"ca_pmt\"", "\"program\":2"}).size(), 1u);
    }
    // Nobody sends: the scan ends after the time-out.
    const SimRun silent = Simulate({"--udp", address, "--timeout", "300"});
    EXPECT_EQ(silent.code, zuvi::host::kExitFile);
    EXPECT_NE(silent.err.find("no data from udp://" + address + " within 300 ms"),
              std::string::npos)
        << silent.err;
    // Packets come, but never a PAT: the live stream is given --timeout.
    zuvi::ts::TsWriter nulls;
    // 70 packets, ten datagrams a round, enough for a transport stream to be recognised. What is
    // missing is the PAT, so this run ends with kExitNoPsi and not with kExitFile like the silent
    // one.
    nulls.NullPackets(70);
    UdpSender sender(port, nulls.bytes(), false);
    const auto start = std::chrono::steady_clock::now();
    const SimRun no_pat = Simulate({"--udp", address, "--timeout", "400"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(no_pat.code, zuvi::host::kExitNoPsi);
    EXPECT_NE(no_pat.err.find("no PAT within udp://" + address), std::string::npos) << no_pat.err;
    EXPECT_NE(no_pat.err.find("in --timeout 400 ms"), std::string::npos) << no_pat.err;
}
#endif

}  // namespace
