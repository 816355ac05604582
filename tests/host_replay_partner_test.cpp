// The inputs a recording holds besides the host's calls and the device's
// answers: what the tuner filter, its pins and its enumerator answered
// during creation, and the host object's result in InvokeHostObject. The
// recording build records them through proxies that hand every reference
// on to the real objects; the replay answers them as recorded and compares
// what the plug-in asked. Also: no wait for a host call's recorded time
// outlasts --timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "include/bda_ext_interface.h"
#include "sim/plugin_loader.h"
#include "sim/recording_file.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "tests/replay_runs.h"
#include "tools/bdaext-host/host/debug_capture.h"
#include "tools/bdaext-host/replay/replay_pacing.h"

namespace {

using replay_runs::Field;
using replay_runs::Find;
using replay_runs::Lines;
using replay_runs::Parsed;
using ReplayRun = replay_runs::Run;

ReplayRun Replay(const Lines& lines, const std::string& name, Lines options = {"--replay-fast"}) {
    const std::string path = replay_runs::TempFile(name);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) out << line << '\n';
    }
    options.insert(options.begin(), {"--replay", path});
    return replay_runs::Simulate(options);
}

void ExpectSame(const ReplayRun& run, const std::string& what) {
    EXPECT_EQ(run.code, 0) << what << "\n" << run.err;
    const Lines end = run.With("\"event\":\"replay_end\"");
    ASSERT_EQ(end.size(), 1u) << what << "\n" << run.err;
    EXPECT_EQ(Field(end[0], "result"), "same") << what;
    EXPECT_EQ(run.With("\"clean\":true").size(), 1u) << what << ": references left behind";
}

// Exit code 11 at the line; the edited line is that line or among the
// records shown before it.
void ExpectDifferenceAt(const ReplayRun& run, size_t line, size_t edited, const std::string& what) {
    EXPECT_EQ(run.code, 11) << what << "\n" << run.err;
    const Lines d = run.With("\"event\":\"replay_difference\"");
    ASSERT_EQ(d.size(), 1u) << what << "\n" << run.err;
    EXPECT_EQ(Field(d[0], "line"), std::to_string(line)) << what << "\n" << d[0];
    if (line == edited) return;
    EXPECT_NE(d[0].find("\"" + std::to_string(edited) + ": "), std::string::npos)
        << what << ": the edited line is not shown before the difference\n"
        << d[0];
}

// The line with one field's value replaced.
std::string WithField(const std::string& line, const std::string& key, const std::string& value) {
    const size_t at = line.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << key << " in " << line;
    const size_t from = at + key.size() + 2;
    const size_t end = line.find(' ', from);
    return line.substr(0, from) + value + (end == std::string::npos ? "" : line.substr(end));
}

// A numbered line's columns, and its record after them (a blank first).
struct Columns {
    explicit Columns(const std::string& line) {
        std::istringstream words(line);
        words >> marker >> instance >> time >> thread >> number;
        std::getline(words, record);
    }
    std::string Joined() const {
        return marker + " " + instance + " " + time + " " + thread + " " + number + record;
    }

    std::string marker, instance, time, thread, number, record;
};

// The lines numbered again from 0 in the file's order (one thread wrote them).
Lines Renumbered(const Lines& lines) {
    Lines out;
    for (const std::string& line : lines) {
        Columns c(line);
        c.number = std::to_string(out.size());
        out.push_back(c.Joined());
    }
    return out;
}

const void* const* HostObjectTable();

// A host object whose entry 18 notes its call and returns `result`.
struct HostObject {
    explicit HostObject(HRESULT r) : table(HostObjectTable()), result(r) {}

    const void* const* table;  // first, as in any interface
    HRESULT result;
    int calls = 0;
    const HostObject* self = nullptr;
    int32_t code = 0;
    uintptr_t first = 0;
    uintptr_t second = 0;
    // Destroys this instance inside the call, when set.
    std::function<void()> inside;

    static HRESULT STDMETHODCALLTYPE Entry18(HostObject* object, int32_t code, uintptr_t first,
                                             uintptr_t second) {
        ++object->calls;
        object->self = object;
        object->code = code;
        object->first = first;
        object->second = second;
        if (object->inside) object->inside();
        return object->result;
    }
};

const void* const* HostObjectTable() {
    static const void* table[kHostObjectEntry + 1] = {};
    table[kHostObjectEntry] = reinterpret_cast<const void*>(&HostObject::Entry18);
    return table;
}

// The recording build on a filter the test made: creation, then `use` on
// the instance (if any), then destruction. The lines it wrote.
Lines Recorded(testkit::SimFilter* filter,
               const std::function<void(testkit::PluginLibrary&, IBdaExtInterface*&)>& use = {}) {
    return replay_runs::Recorded(
        filter, [&](testkit::PluginLibrary& library, IBdaExtInterface*& instance,
                    testkit::RecordingHost&) {
            if (instance != nullptr && use) use(library, instance);
        });
}

// The same on a filter with one input pin on a card, every reference the
// plug-in obtained given back at the end.
Lines RecordedOnOnePin(
    const std::function<void(testkit::PluginLibrary&, IBdaExtInterface*&)>& use) {
    testkit::SimCard card;
    testkit::SimFilter filter;
    filter.addPin(testkit::inputPin(&card));
    const Lines lines = Recorded(&filter, use);
    EXPECT_EQ(filter.outstandingReferences(), "");
    EXPECT_EQ(card.refCount(), 0);
    return lines;
}

// --- The filter during creation ---

enum class Pin { OnTheCard, WithoutPropertySet, Output, FailingDirection };

struct FilterCase {
    const char* name;
    std::vector<Pin> pins;
    HRESULT enumResult = S_OK;
    bool enumHandOut = true;
    bool created = false;
    uint32_t channelPin = 0;  // the pin asked for the property set; 0: none
};

const FilterCase kFilterCases[] = {
    {"one input pin", {Pin::OnTheCard}, S_OK, true, true, 1},
    {"no pin at all", {}, S_OK, true, false, 0},
    {"only an output pin", {Pin::Output}, S_OK, true, false, 0},
    {"an input pin without the property set", {Pin::WithoutPropertySet}, S_OK, true, false, 1},
    {"two input pins and an output pin: the last input pin",
     {Pin::WithoutPropertySet, Pin::OnTheCard, Pin::Output},
     S_OK,
     true,
     true,
     2},
    {"an input pin, then one whose direction query fails",
     {Pin::OnTheCard, Pin::FailingDirection},
     S_OK,
     true,
     true,
     1},
    {"EnumPins fails", {Pin::OnTheCard}, static_cast<HRESULT>(0x80004005), false, false, 0},
    {"EnumPins gives no enumerator", {Pin::OnTheCard}, S_OK, false, false, 0},
};

void Build(const FilterCase& c, testkit::SimFilter& filter, testkit::SimCard& card) {
    for (const Pin pin : c.pins) {
        testkit::PinConfig config = testkit::inputPin(pin == Pin::OnTheCard ? &card : nullptr);
        if (pin == Pin::Output) config = testkit::outputPin();
        if (pin == Pin::FailingDirection)
            config.queryDirectionResult = static_cast<HRESULT>(0x80004005);
        filter.addPin(config);
    }
    filter.setEnumPins(c.enumResult, c.enumHandOut);
}

Lines RecordedCreation(const FilterCase& c) {
    testkit::SimCard card;
    testkit::SimFilter filter;
    Build(c, filter, card);
    const Lines lines = Recorded(&filter);
    // The proxies gave every reference the plug-in obtained back to the
    // real objects, one for one.
    EXPECT_EQ(filter.outstandingReferences(), "") << c.name;
    EXPECT_EQ(card.refCount(), 0) << c.name;
    for (const auto& pin : filter.pins()) {
        EXPECT_EQ(pin->references().overReleases(), 0) << c.name << ": pin " << pin->index();
    }
    return lines;
}

TEST(ReplayFilter, EachCreationReplaysAsItWasRecorded) {
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(c.name);
        const Lines lines = RecordedCreation(c);
        const testkit::Recording r = Parsed(lines);
        const testkit::Record* created = Find(r, "created", "");
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->number("ok"), c.created ? 1 : 0);
        ASSERT_NE(Find(r, "ask", "EnumPins"), nullptr) << "creation's EnumPins not recorded";
        const testkit::Record* asked = Find(r, "ask", "QueryInterface");
        EXPECT_EQ(asked != nullptr ? asked->number("pin") : 0, c.channelPin);
        if (asked != nullptr) {
            EXPECT_EQ(asked->field("iid")->text, "IKsPropertySet");
        }
        ExpectSame(Replay(lines, "creation.rec"), c.name);
    }
}

// The recorded answers are what the filter said; each counts for the replay.
TEST(ReplayFilter, AnEditedAnswerOrCallDiffersAtItsLine) {
    struct Edit {
        const char* name;
        const FilterCase* recorded;
        // Edits the lines; returns the edited line (from 1) and the line the
        // difference is reported on.
        std::function<std::pair<size_t, size_t>(Lines&, const testkit::Recording&)> edit;
    };
    const Edit edits[] = {
        {"a pin without the property set edited to have it", &kFilterCases[3],
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* answered = Find(r, "answered", "QueryInterface");
             std::string& line = lines[answered->line - 1];
             line = WithField(WithField(line, "hr", "0x00000000"), "interface", "given");
             // The plug-in goes on to read the device, which creation's end
             // (the next line) says it never did.
             return std::make_pair(answered->line, answered->line + 1);
         }},
        {"an output pin edited to be an input pin", &kFilterCases[2],
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* answered = Find(r, "answered", "QueryDirection");
             lines[answered->line - 1] = WithField(lines[answered->line - 1], "direction", "0");
             // The plug-in asks that pin for the property set where the
             // recording has creation end.
             return std::make_pair(answered->line, Find(r, "created", "")->line);
         }},
        {"no enumerator edited to one", &kFilterCases[7],
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* answered = Find(r, "answered", "EnumPins");
             lines[answered->line - 1] = WithField(lines[answered->line - 1], "enum", "given");
             return std::make_pair(answered->line, answered->line + 1);
         }},
        {"another pin asked for the property set", &kFilterCases[4],
         [](Lines& lines, const testkit::Recording& r) {
             const testkit::Record* asked = Find(r, "ask", "QueryInterface");
             lines[asked->line - 1] = WithField(lines[asked->line - 1], "pin", "1");
             return std::make_pair(asked->line, asked->line);
         }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Lines lines = RecordedCreation(*e.recorded);
        const auto [edited, line] = e.edit(lines, Parsed(lines));
        ExpectDifferenceAt(Replay(lines, "edited.rec"), line, edited, e.name);
    }
}

// A call left out of the recording, or two in another order: the plug-in's
// call lands where the recording has another.
TEST(ReplayFilter, ACallMissingOrInAnotherOrderDiffersWhereItLands) {
    const Lines lines = RecordedCreation(kFilterCases[0]);
    const testkit::Recording r = Parsed(lines);
    const testkit::Record* enumPins = Find(r, "ask", "EnumPins");
    const testkit::Record* reset = Find(r, "ask", "Reset");
    ASSERT_NE(enumPins, nullptr);
    ASSERT_NE(reset, nullptr);
    ASSERT_EQ(reset->line, enumPins->line + 2) << "each ask is followed by its answer";
    const auto pairAt = [&](size_t line) {
        return lines.begin() + static_cast<std::ptrdiff_t>(line - 1);
    };
    struct Case {
        const char* name;
        Lines lines;
        size_t line;           // of the difference
        const char* replayed;  // what the plug-in did there
    };
    Lines missing = lines;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(reset->line - 1),
                  missing.begin() + static_cast<std::ptrdiff_t>(reset->line + 1));
    Lines swapped(lines.begin(), pairAt(enumPins->line));
    swapped.insert(swapped.end(), pairAt(reset->line), pairAt(reset->line + 2));
    swapped.insert(swapped.end(), pairAt(enumPins->line), pairAt(reset->line));
    swapped.insert(swapped.end(), pairAt(reset->line + 2), lines.end());
    // All at one time, so that the swap cannot make time go back however
    // slowly the recording was made.
    for (std::string& line : swapped) {
        Columns c(line);
        c.time = "0";
        line = c.Joined();
    }
    const Case cases[] = {
        {"Reset missing", Renumbered(missing), reset->line, "ask Reset"},
        {"Reset before EnumPins", Renumbered(swapped), enumPins->line, "ask EnumPins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplayRun run = Replay(c.lines, "reordered.rec");
        EXPECT_EQ(run.code, 11) << run.err;
        const Lines d = run.With("\"event\":\"replay_difference\"");
        ASSERT_EQ(d.size(), 1u) << run.err;
        EXPECT_EQ(Field(d[0], "line"), std::to_string(c.line)) << d[0];
        EXPECT_EQ(Field(d[0], "replayed"), c.replayed) << d[0];
    }
}

// What no recording of the plug-in's can hold is refused with its line.
TEST(ReplayFilter, AnAnswerThatCannotBeRightIsRefused) {
    const Lines lines = RecordedCreation(kFilterCases[3]);
    const testkit::Recording r = Parsed(lines);
    const testkit::Record* answered = Find(r, "answered", "QueryInterface");
    const testkit::Record* asked = Find(r, "ask", "QueryInterface");
    ASSERT_NE(answered, nullptr);
    const std::string& failed = lines[answered->line - 1];
    const std::string succeeded =
        WithField(WithField(failed, "hr", "0x00000000"), "interface", "given");
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, std::string>> edits;  // line, its new text
        size_t line;                                        // the line refused
        const char* says;
    };
    const Case cases[] = {
        {"an interface handed out by a failed call",
         {{answered->line, WithField(failed, "interface", "given")}},
         answered->line,
         "after a failed call"},
        {"unread after a call that succeeded",
         {{answered->line, WithField(succeeded, "interface", "unread")}},
         answered->line,
         "unread only after a failed call"},
        {"an interface the replay has none of",
         {{asked->line, WithField(lines[asked->line - 1], "iid", "16:[15]01")},
          {answered->line, succeeded}},
         asked->line,
         "interface the replay has none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines edited = lines;
        for (const auto& [line, text] : c.edits) edited[line - 1] = text;
        const ReplayRun run = Replay(edited, "refused.rec");
        EXPECT_EQ(run.code, 3) << run.err;
        EXPECT_NE(run.err.find("line " + std::to_string(c.line) + ": "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// --- The host object ---

TEST(ReplayHostObject, TheRecordingBuildPassesTheCallThroughAndRecordsIt) {
    constexpr uintptr_t kFirst = 0xFEDCBA9876543210u;
    constexpr uintptr_t kSecond = 7;
    struct Case {
        const char* name;
        HRESULT result;
        uint8_t expected;
    };
    const Case cases[] = {{"S_FALSE", 1, 1}, {"a negative HRESULT", E_NOINTERFACE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostObject object(c.result);
        uint8_t returned = 0xEE;
        const Lines lines = RecordedOnOnePin([&](testkit::PluginLibrary&, IBdaExtInterface*& p) {
            returned = p->InvokeHostObject(&object, kFirst, kSecond);
        });
        EXPECT_EQ(returned, c.expected);
        EXPECT_EQ(object.calls, 1);
        EXPECT_EQ(object.self, &object) << "entry 18 did not get the host's own object";
        EXPECT_EQ(object.code, 23);
        EXPECT_EQ(object.first, kFirst);
        EXPECT_EQ(object.second, kSecond);
        const testkit::Recording r = Parsed(lines);
        const testkit::Record* asked = Find(r, "ask", "HostObject");
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->number("entry"), 18);
        EXPECT_EQ(asked->number("code"), 23);
        EXPECT_EQ(static_cast<uintptr_t>(asked->number("first")), kFirst);
        EXPECT_EQ(asked->number("second"), 7);
        ASSERT_NE(asked->partner, testkit::Record::kNone);
        EXPECT_EQ(static_cast<HRESULT>(r.records[asked->partner].number("hr")), c.result);
        ExpectSame(Replay(lines, "host_object.rec"), c.name);
    }
}

TEST(ReplayHostObject, AnEditedResultOrArgumentDiffersAtItsLine) {
    HostObject object(S_OK);
    const Lines lines = RecordedOnOnePin(
        [&](testkit::PluginLibrary&, IBdaExtInterface*& p) { p->InvokeHostObject(&object, 1, 2); });
    const testkit::Recording r = Parsed(lines);
    const testkit::Record* asked = Find(r, "ask", "HostObject");
    ASSERT_NE(asked, nullptr);
    const size_t answered = r.records[asked->partner].line;
    const size_t returned = Find(r, "return", "InvokeHostObject")->line;
    struct Edit {
        const char* name;
        size_t line;
        std::string key, value;
        size_t differs;  // the line reported
    };
    const Edit edits[] = {
        // The plug-in returns false for it, where the recording says true.
        {"the object's result", answered, "hr", "0x80004005", returned},
        {"a value the plug-in passed", asked->line, "second", "3", asked->line},
        {"the code the plug-in passed", asked->line, "code", "24", asked->line},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Lines edited = lines;
        edited[e.line - 1] = WithField(edited[e.line - 1], e.key, e.value);
        ExpectDifferenceAt(Replay(edited, "edited_object.rec"), e.differs, e.line, e.name);
    }
    // The call without its record of the object's entry: the plug-in made it.
    Lines without = lines;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(asked->line - 1),
                  without.begin() + static_cast<std::ptrdiff_t>(answered));
    const ReplayRun run = Replay(Renumbered(without), "no_entry.rec");
    EXPECT_EQ(run.code, 11) << run.err;
    EXPECT_EQ(Field(run.With("\"event\":\"replay_difference\"").at(0), "line"),
              std::to_string(asked->line));
}

// The plain operation touches nothing of the instance after the host's
// entry, so a host may destroy the instance inside it; the recording
// build's records after the entry must not touch freed storage either.
TEST(ReplayHostObject, TheHostMayDestroyTheInstanceInsideItsEntry) {
    HostObject object(S_OK);
    uint8_t returned = 0;
    const Lines lines =
        RecordedOnOnePin([&](testkit::PluginLibrary& library, IBdaExtInterface*& instance) {
            IBdaExtInterface* const gone = instance;
            object.inside = [&library, gone] { library.destroy(gone); };
            returned = instance->InvokeHostObject(&object, 1, 2);
            instance = nullptr;
        });
    EXPECT_EQ(returned, 1);
    const testkit::Recording r = Parsed(lines);
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back().kind, "end") << "the instance outlived its host's destruction";
    const testkit::Record* ret = Find(r, "return", "InvokeHostObject");
    ASSERT_NE(ret, nullptr) << "the call's return was not recorded";
    EXPECT_NE(Find(r, "call", "Destroy"), nullptr);
}

// A null object stays the plug-in's own case: no entry is called or recorded.
TEST(ReplayHostObject, ANullObjectReplaysAsBefore) {
    const Lines lines = RecordedOnOnePin([](testkit::PluginLibrary&, IBdaExtInterface*& p) {
        EXPECT_EQ(p->InvokeHostObject(nullptr, 1, 2), 0);
    });
    const testkit::Recording r = Parsed(lines);
    EXPECT_EQ(Find(r, "ask", "HostObject"), nullptr);
    EXPECT_EQ(Find(r, "call", "InvokeHostObject")->field("object")->text, "null");
    ExpectSame(Replay(lines, "null_object.rec"), "null object");
}

// --- Formats without these records ---

// A recording as format 1 or 2 wrote it: the same lines without the
// records format 3 brought.
Lines AsFormat(const Lines& lines, int format) {
    Lines old;
    for (const std::string& line : lines) {
        Columns c(line);
        if (testkit::recordSinceFormat3(c.record)) continue;
        const size_t version = c.record.find("recording format=");
        if (version != std::string::npos) {
            c.record.replace(version + 10, 8, "format=" + std::to_string(format));
        }
        if (format == 1) {
            // No numbers, and one label for every host thread.
            old.push_back(c.marker + " " + c.instance + " " + c.time + " " +
                          (c.thread == "worker" ? "worker" : "host") + c.record);
        } else {
            old.push_back(c.Joined());
        }
    }
    return format == 1 ? old : Renumbered(old);
}

TEST(ReplayFormats, FormatsOneAndTwoReplayWithTheirOldPartners) {
    // Entry 18 says false: a replay of an old recording calls without an
    // object, which the plug-in answers false too.
    HostObject object(E_NOINTERFACE);
    const Lines lines = RecordedOnOnePin([&](testkit::PluginLibrary&, IBdaExtInterface*& p) {
        p->InvokeHostObject(&object, 1, 2);
        p->IsCiEnabled();
    });
    for (const int format : {1, 2}) {
        SCOPED_TRACE(format);
        const Lines old = AsFormat(lines, format);
        ExpectSame(Replay(old, "old.rec"), "format " + std::to_string(format));
        // Their version line promises none of the new records.
        Lines mixed = old;
        mixed.insert(mixed.begin() + 1, format == 1 ? "zuvi-rec 1 0 host ask Reset"
                                                    : "zuvi-rec 1 0 host1 1 ask Reset");
        const ReplayRun run = Replay(format == 1 ? mixed : Renumbered(mixed), "mixed.rec");
        EXPECT_EQ(run.code, 3) << run.err;
        EXPECT_NE(run.err.find("line 2: 'ask Reset' in a format " + std::to_string(format)),
                  std::string::npos)
            << run.err;
    }
}

// --- Pacing ---

// A clock the test moves: a sleep advances it, nothing waits.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<DWORD> sleeps;
    int64_t slept = 0;
    bool stop = false;

    zuvi::host::ReplayPacing::Seams Seams() {
        return {[this] { return now; },
                [this](DWORD ms) {
                    sleeps.push_back(ms);
                    slept += ms;
                    now += std::chrono::milliseconds(ms);
                },
                [this] { return stop; }};
    }
};

TEST(ReplayPacing, NoWaitForACallOutlastsTheTimeout) {
    constexpr DWORD kTimeoutMs = 1000;
    constexpr int64_t kDay = 24LL * 3600 * 1000;
    FakeClock clock;
    zuvi::host::ReplayPacing pacing(kTimeoutMs, clock.Seams());
    pacing.Start();
    struct Step {
        int64_t recordedMs;
        int64_t waitedMs;  // on the fake clock
        int64_t cutMs;
    };
    const Step steps[] = {
        {0, 0, 0},
        {400, 400, 0},
        // A day idle: waited --timeout, the rest cut.
        {kDay, kTimeoutMs, kDay - 400 - kTimeoutMs},
        // The calls after it keep their spacing.
        {kDay + 300, 300, 0},
        {kDay + 300 + kTimeoutMs, kTimeoutMs, 0},
        {kDay + 300 + 3 * kTimeoutMs, kTimeoutMs, kTimeoutMs},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.recordedMs);
        const int64_t before = clock.slept;
        const zuvi::host::ReplayPacing::Waited waited = pacing.WaitFor(s.recordedMs);
        EXPECT_TRUE(waited.reached);
        EXPECT_EQ(clock.slept - before, s.waitedMs);
        EXPECT_EQ(waited.cutMs, s.cutMs);
    }
    for (const DWORD ms : clock.sleeps) EXPECT_LE(ms, 20u) << "a sleep Ctrl-C cannot cut short";
    clock.stop = true;
    EXPECT_FALSE(pacing.WaitFor(kDay * 2).reached) << "a stop does not end the wait";
}

// A recording with a host idle for longer than --timeout replays at its
// times with that gap cut, and says so.
TEST(ReplayPacing, ALongGapIsCutToTheTimeoutAndSaid) {
    constexpr int64_t kGapMs = 5000;
    Lines lines =
        RecordedOnOnePin([](testkit::PluginLibrary&, IBdaExtInterface*& p) { p->IsCiEnabled(); });
    const testkit::Recording r = Parsed(lines);
    const testkit::Record* call = Find(r, "call", "IsCiEnabled");
    ASSERT_NE(call, nullptr);
    // Everything at 0 ms but the call and what follows it, 5 s later: the
    // one gap, however long the recording took.
    for (size_t i = 0; i < lines.size(); ++i) {
        Columns c(lines[i]);
        c.time = i + 1 < call->line ? "0" : std::to_string(kGapMs);
        lines[i] = c.Joined();
    }
    const ReplayRun run = Replay(lines, "gap.rec", {"--timeout", "100"});
    ExpectSame(run, "a gap of 5 s with --timeout 100");
    const Lines warnings = run.With("\"event\":\"warning\"");
    ASSERT_EQ(warnings.size(), 1u) << run.err;
    EXPECT_EQ(Field(warnings[0], "line"), std::to_string(call->line)) << warnings[0];
    EXPECT_NE(warnings[0].find("--timeout (100 ms)"), std::string::npos) << warnings[0];
    EXPECT_EQ(Field(run.With("\"event\":\"replay_end\"").at(0), "gaps_cut"), "1");
}

}  // namespace
