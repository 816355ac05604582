// The CAM's MMI as a host meets it through the plug-in's exports: opening,
// answering and closing on the host's own thread, and the worker's polls
// that forward the module's screens, checked record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ci/ci_timing.h"
#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/cam_model.h"
#include "sim/tk_lock.h"
#include "testkit/mmi_records.h"
#include "testkit/service_record_builder.h"
#include "testkit/unreadable_page.h"
#include "tests/plugin_rig.h"

using testkit::HostCall;
using testkit::HostEntry;
using testkit::RecordedCommand;
using testkit::WString;

namespace {

constexpr DWORD kWaitMs = 5000;
const char kNoModule[] = "Wait data or no inserted CAM";
const ServiceCookie kCookie = testkit::cookiePattern(0x31);

template <class T>
std::vector<uint8_t> BytesOf(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(bytes, bytes + sizeof value);
}

template <class T>
T RecordAs(const std::vector<uint8_t>& bytes) {
    T value;
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

// --- Notifications as the host is to receive them ---

struct Note {
    HostEntry entry;
    std::vector<uint8_t> record;
};

void PutHostText(WCHAR (&field)[kHostTextChars], const std::string& utf8) {
    const WString text = testkit::utf8ToUtf16(utf8);
    ASSERT_LT(text.size(), static_cast<size_t>(kHostTextChars)) << utf8;
    std::copy(text.begin(), text.end(), field);
}

Note Status(int32_t slot, int32_t status, const std::string& text) {
    return {HostEntry::OnCiStatus,
            BytesOf(testkit::expectedStatus(kCookie, slot, status, testkit::utf8ToUtf16(text)))};
}

Note Menu(uint8_t isMenu, const std::string& title, const std::string& subtitle,
          const std::string& bottom, const std::vector<std::string>& items, int32_t count) {
    // On the heap: tables of these would crowd a test's stack frame.
    auto message = std::make_unique<MmiMenuMsg>();
    std::memset(message.get(), 0, sizeof *message);
    message->Size = sizeof *message;
    message->Cookie = kCookie;
    message->IsMenu = isMenu;
    PutHostText(message->Title, title);
    PutHostText(message->Subtitle, subtitle);
    PutHostText(message->BottomText, bottom);
    for (size_t i = 0; i < items.size(); ++i) PutHostText(message->Items[i], items[i]);
    message->Count = count;
    return {HostEntry::OnMmiMenu, BytesOf(*message)};
}

Note MenuClosed() { return Menu(1, "Menu closed!", "", "", {}, 0); }

Note Enquiry(int32_t answerLength, uint8_t blind) {
    MmiEnquiryMsg message;
    std::memset(&message, 0, sizeof message);
    message.Size = sizeof message;
    message.Cookie = kCookie;
    message.Slot = 0;
    message.AnswerLength = answerLength;
    message.Blind = blind;
    return {HostEntry::OnMmiEnquiry, BytesOf(message)};
}

std::string Quoted(const WCHAR* field) {
    std::string quoted = "\"";
    quoted += testkit::utf16ToUtf8(field, kHostTextChars);
    quoted += '"';
    return quoted;
}

// Every field of a record, for messages that say what differs.
std::string Describe(HostEntry entry, const std::vector<uint8_t>& record) {
    std::string out = testkit::entryName(entry);
    if (record.size() < 17) return out + " (record of " + std::to_string(record.size()) + " bytes)";
    uint32_t size = 0;
    std::memcpy(&size, record.data(), sizeof size);
    out += " size=" + std::to_string(size) + " cookie=[" + testkit::hexDump(record.data() + 4, 13) +
           "]";
    if (entry == HostEntry::OnCiStatus) {
        const auto m = RecordAs<CiStatusMsg>(record);
        out += " slot=" + std::to_string(m.Slot) + " status=" + std::to_string(m.Status) +
               " text=" + Quoted(m.Text);
    } else if (entry == HostEntry::OnMmiMenu) {
        auto m = std::make_unique<MmiMenuMsg>(RecordAs<MmiMenuMsg>(record));
        out += " isMenu=" + std::to_string(m->IsMenu) + " count=" + std::to_string(m->Count) +
               " title=" + Quoted(m->Title) + " subtitle=" + Quoted(m->Subtitle) +
               " bottom=" + Quoted(m->BottomText);
        for (int i = 0; i < kMmiMenuItems; ++i) {
            if (m->Items[i][0] != 0) out += " [" + std::to_string(i) + "]=" + Quoted(m->Items[i]);
        }
    } else if (entry == HostEntry::OnMmiEnquiry) {
        const auto m = RecordAs<MmiEnquiryMsg>(record);
        out += " slot=" + std::to_string(m.Slot) +
               " answerLength=" + std::to_string(m.AnswerLength) +
               " blind=" + std::to_string(m.Blind);
    }
    return out;
}

std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    return testkit::firstDifference(got, want.data(), want.size());
}

// The calls, in order, carry exactly these records (every byte, the cookie
// and all reserved and unused bytes included) and arrive on this thread.
void ExpectNotes(const std::vector<HostCall>& calls, const std::vector<Note>& expected,
                 DWORD thread) {
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (const HostCall& call : calls) got.push_back(Describe(call.entry, call.record));
    for (const Note& note : expected) want.push_back(Describe(note.entry, note.record));
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < calls.size() && i < expected.size(); ++i) {
        EXPECT_EQ(FirstDifference(calls[i].record, expected[i].record), "") << want[i];
        EXPECT_EQ(calls[i].threadId, thread) << "thread of " << want[i];
    }
}

std::vector<HostCall> Slice(const std::vector<HostCall>& calls, size_t from, size_t to) {
    to = std::min(to, calls.size());
    from = std::min(from, to);
    return std::vector<HostCall>(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                 calls.begin() + static_cast<std::ptrdiff_t>(to));
}

// The device texts here are Windows-1252, the ANSI code page natively; on
// Windows the system's own one converts them.
void ExpectAnsiIs1252() {
#ifdef _WIN32
    EXPECT_EQ(GetACP(), 1252u) << "the texts of these tests are Windows-1252";
#endif
}

// --- Device records ---

// Copies bytes into a device field; bytes as long as the field leave no NUL.
template <size_t N>
void Put(char (&field)[N], const std::string& bytes) {
    ASSERT_LE(bytes.size(), N);
    std::memcpy(field, bytes.data(), bytes.size());
}

MmiObject ZeroObject() {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    return object;
}

// --- Steering the worker ---

// Holds each MMI read of the worker inside the card, before it is served,
// until the test lets it go on. While one is held the poll before it is
// complete and the next has not yet read the object, so the test knows which
// poll made which calls and can act as a host between two polls.
class MmiReadGate {
public:
    explicit MmiReadGate(testkit::SimCard& card) : card_(card), state_(std::make_shared<State>()) {
        // The card may still hold a copy of the hook after this gate is gone.
        std::shared_ptr<State> state = state_;
        card.setHook([state](const RecordedCommand& command) {
            if (command.code == QORLIX_IOCTL_CI_GET_MMI) state->Hold();
        });
    }
    ~MmiReadGate() {
        Open();
        card_.setHook(nullptr);
    }
    MmiReadGate(const MmiReadGate&) = delete;
    MmiReadGate& operator=(const MmiReadGate&) = delete;

    // True once a read is held.
    bool AwaitRead() {
        testkit::TkLockGuard held(state_->mutex);
        return state_->changed.waitFor(held, kWaitMs,
                                       [&] { return state_->arrived > state_->permitted; });
    }
    // Lets the held read go on and waits for the next one.
    bool Next() {
        {
            testkit::TkLockGuard held(state_->mutex);
            state_->permitted = state_->arrived;
            state_->changed.notifyAll();
        }
        return AwaitRead();
    }
    // No read is held from now on.
    void Open() {
        testkit::TkLockGuard held(state_->mutex);
        state_->open = true;
        state_->changed.notifyAll();
    }

private:
    struct State {
        testkit::TkMutex mutex;
        testkit::TkCondition changed;
        long arrived = 0;
        long permitted = 0;
        bool open = false;

        void Hold() {
            testkit::TkLockGuard held(mutex);
            const long index = ++arrived;
            changed.notifyAll();
            // Bounded, so that a failed test never keeps the worker forever.
            changed.waitFor(held, 2 * kWaitMs, [&] { return open || permitted >= index; });
        }
    };

    testkit::SimCard& card_;
    std::shared_ptr<State> state_;
};

#ifndef _WIN32
// Natively the worker's 200 ms waits are cut short: these tests depend on
// the order of a poll's calls, never on its period (the worker's own tests
// keep that). The waits that end in a time-out are counted: once two more
// have ended, a poll due in between has been made.
class WorkerWaits {
public:
    static constexpr DWORD kShortWaitMs = 10;

    WorkerWaits() { ZuviSetWaitHook(&WorkerWaits::Wait, this); }
    ~WorkerWaits() { ZuviSetWaitHook(nullptr, nullptr); }
    WorkerWaits(const WorkerWaits&) = delete;
    WorkerWaits& operator=(const WorkerWaits&) = delete;

    bool AwaitTimeouts(long more) {
        testkit::TkLockGuard held(mutex_);
        const long target = timeouts_ + more;
        return changed_.waitFor(held, kWaitMs, [&] { return timeouts_ >= target; });
    }

private:
    static DWORD Wait(void* context, HANDLE handle, DWORD milliseconds) {
        if (milliseconds != kWorkerWaitMs) return ZuviRealWait(handle, milliseconds);
        auto* self = static_cast<WorkerWaits*>(context);
        const DWORD result = ZuviRealWait(handle, kShortWaitMs);
        if (result == WAIT_TIMEOUT) {
            testkit::TkLockGuard held(self->mutex_);
            ++self->timeouts_;
            self->changed_.notifyAll();
        }
        return result;
    }

    testkit::TkMutex mutex_;
    testkit::TkCondition changed_;
    long timeouts_ = 0;
};
#endif

std::string ShortName(const std::string& command) {
    for (const char* prefix : {"QORLIX_IOCTL_CI_", "QORLIX_IOCTL_"}) {
        const size_t length = std::strlen(prefix);
        if (command.compare(0, length, prefix) == 0) return command.substr(length);
    }
    return command;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& events,
                                    const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& event : events) {
        if (event.rfind(prefix, 0) == 0) found.push_back(event);
    }
    return found;
}

// The events up to the n-th that equals last (all of them when there are fewer).
std::vector<std::string> Until(std::vector<std::string> events, const std::string& last,
                               int n = 1) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == last && --n == 0) {
            events.resize(i + 1);
            break;
        }
    }
    return events;
}

// The events after the first that equals first.
std::vector<std::string> After(const std::vector<std::string>& events, const std::string& first) {
    const auto it = std::find(events.begin(), events.end(), first);
    if (it == events.end()) return {};
    return std::vector<std::string>(it + 1, events.end());
}

using Strings = std::vector<std::string>;

// --- The fixture ---

class Mmi : public ::testing::Test {
protected:
    void SetUp() override { Start(&rig.host); }

    // A fatal failure in here makes gtest skip the test body.
    void Start(IBdaExtHost* host) {
        hostThread = GetCurrentThreadId();
        plugin = rig.Create(host);
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(plugin->EnableCi(1), 1);
        // Program number 0: the service asks for no PMT, so the MMI alone
        // talks to the card and the host.
        const ServiceRecord service = testkit::ServiceRecordBuilder().cookie(kCookie).build();
        plugin->SetService(&service, 1);
        rig.card.clearCommands();
        rig.host.clearCalls();
    }

    void TearDown() override {
        rig.Destroy();
        EXPECT_EQ(rig.card.violations(), Strings{});
        EXPECT_EQ(rig.host.violations(), Strings{});
    }

    // Every command and notification in arrival order, as "host GET_STATE"
    // or "worker OnCiStatus"; the worker is the first other thread seen.
    Strings Events() const {
        struct Event {
            uint64_t sequence;
            DWORD thread;
            std::string name;
        };
        std::vector<Event> all;
        for (const RecordedCommand& command : rig.card.commands()) {
            all.push_back({command.sequence, command.threadId, ShortName(command.name())});
        }
        for (const HostCall& call : rig.host.calls()) {
            all.push_back({call.sequence, call.threadId, testkit::entryName(call.entry)});
        }
        std::sort(all.begin(), all.end(),
                  [](const Event& a, const Event& b) { return a.sequence < b.sequence; });
        Strings labels;
        DWORD worker = 0;
        for (const Event& event : all) {
            if (event.thread != hostThread && worker == 0) worker = event.thread;
            const char* who = event.thread == hostThread ? "host "
                              : event.thread == worker   ? "worker "
                                                         : "other ";
            labels.push_back(who + event.name);
        }
        return labels;
    }

    DWORD WorkerThread() const {
        uint64_t first = UINT64_MAX;
        DWORD worker = 0;
        for (const RecordedCommand& command : rig.card.commands()) {
            if (command.threadId != hostThread && command.sequence < first) {
                first = command.sequence;
                worker = command.threadId;
            }
        }
        return worker;
    }

    std::vector<HostCall> CallsFrom(DWORD thread) const {
        std::vector<HostCall> found;
        for (const HostCall& call : rig.host.calls()) {
            if (call.threadId == thread) found.push_back(call);
        }
        return found;
    }

    // Lets the worker run through two more time-outs, so that a poll due in
    // them has been made. Windows has no seam to count them at: there it is
    // a window of a whole wait and a margin, which ends early on any command.
    void LetWorkerIdle() {
#ifndef _WIN32
        ASSERT_TRUE(waits.AwaitTimeouts(2));
#else
        const size_t before = rig.card.commands().size();
        rig.card.waitFor(
            [before](const std::vector<RecordedCommand>& commands) {
                return commands.size() > before;
            },
            kWorkerWaitMs + 100);
#endif
    }

#ifndef _WIN32
    // Both outlive the rig, whose worker they watch.
    DebugCapture debug;
    WorkerWaits waits;
#endif
    PluginRig rig{false};
    IBdaExtInterface* plugin = nullptr;
    DWORD hostThread = 0;
};

// --- Refusals ---

TEST_F(Mmi, OtherSlotsAndDisabledCiAreRefusedWithoutEffect) {
    struct Refused {
        std::string name;
        std::function<uint8_t()> call;
    };
    const WString pin = testkit::utf8ToUtf16("1234");
    auto callsFor = [&](int32_t slot) {
        const std::string s = std::to_string(slot);
        return std::vector<Refused>{
            {"OpenMmi(" + s + ")", [this, slot] { return plugin->OpenMmi(slot); }},
            {"CloseMmi(" + s + ")", [this, slot] { return plugin->CloseMmi(slot); }},
            {"AnswerMmi(" + s + ", -1)",
             [this, slot, &pin] { return plugin->AnswerMmi(slot, -1, pin.c_str()); }},
            {"AnswerMmi(" + s + ", 2)",
             [this, slot, &pin] { return plugin->AnswerMmi(slot, 2, pin.c_str()); }},
        };
    };
    std::vector<Refused> otherSlots;
    // 256 and -256 have slot 0's low byte.
    for (int32_t slot : {1, -1, 256, -256}) {
        for (Refused& refused : callsFor(slot)) otherSlots.push_back(refused);
    }
    auto expectRefused = [&](const std::vector<Refused>& calls) {
        for (const Refused& refused : calls) {
            SCOPED_TRACE(refused.name);
            const size_t commands = rig.card.commands().size();
            const size_t notes = rig.host.calls().size();
            EXPECT_EQ(refused.call(), 0);
            EXPECT_EQ(rig.card.commands().size(), commands);
            EXPECT_EQ(rig.host.calls().size(), notes);
        }
    };

    {
        SCOPED_TRACE("CI disabled");
        ASSERT_EQ(plugin->EnableCi(0), 1);
        expectRefused(callsFor(0));
        expectRefused(otherSlots);
        ASSERT_EQ(plugin->EnableCi(1), 1);
    }
    {
        SCOPED_TRACE("CI enabled, no session");
        expectRefused(otherSlots);
        // The session flag stayed clear: the worker does not poll.
        LetWorkerIdle();
        EXPECT_EQ(Events(), Strings{});
    }
    {
        SCOPED_TRACE("session open");
        MmiReadGate gate(rig.card);
        ASSERT_EQ(plugin->OpenMmi(0), 1);
        ASSERT_TRUE(gate.AwaitRead());
        expectRefused(otherSlots);
        // The session flag stayed set: the polls go on.
        EXPECT_TRUE(gate.Next());
        EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_INIT_MMI), 1u);
        EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_CLOSE_MMI), 0u);
        EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_ANSWER), 0u);
    }
}

// --- Opening ---

struct OpenCase {
    const char* name;
    bool module;
    int32_t slot0Status;
};

class OpenMmiReport : public Mmi, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenMmiReport, BothSlotsOnTheCallersThreadThenOneStateReadOnTheWorker) {
    const OpenCase& c = GetParam();
    if (!c.module) rig.card.cam().remove();
    // The worker is kept busy in StartSectionFilter while OpenMmi runs, so no
    // time-out can slip a poll in: its next cycle is the wake for PollState.
    testkit::TkGate busy;
    rig.host.setHook(HostEntry::StartSectionFilter,
                     [&busy](const HostCall&) { busy.wait(kWaitMs); });
    const ServiceRecord service =
        testkit::ServiceRecordBuilder().programNumber(1).pmtPid(0x100).cookie(kCookie).build();
    plugin->SetService(&service, 1);
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::StartSectionFilter));

    EXPECT_EQ(plugin->OpenMmi(0), 1);
    const std::vector<HostCall> duringOpen = CallsFrom(hostThread);
    busy.open();
    rig.host.setHook(HostEntry::StartSectionFilter, nullptr);
    ExpectNotes(duringOpen, {Status(0, c.slot0Status, kNoModule), Status(1, 0, kNoModule)},
                hostThread);

    const Strings opening = {
        "worker StartSectionFilter", "host INIT_MMI",  "host GET_STATE",
        "host OnCiStatus",           "host GET_STATE", "host OnCiStatus",
        "worker GET_STATE",  // PollState, at once
    };
    Strings expected = opening;
    if (c.module) {
        // The first poll comes with the next time-out.
        ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_GET_MMI));
        for (const char* event : {"worker GET_STATE", "worker GET_MMI"}) expected.push_back(event);
        EXPECT_EQ(Until(Events(), "worker GET_MMI"), expected);
    } else {
        // Each poll without a module: its own state read, the status report's
        // read and one report; the MMI object is never read.
        ASSERT_TRUE(rig.host.waitForCall(HostEntry::OnCiStatus, 4));
        for (int poll = 0; poll < 2; ++poll) {
            for (const char* event :
                 {"worker GET_STATE", "worker GET_STATE", "worker OnCiStatus"}) {
                expected.push_back(event);
            }
        }
        EXPECT_EQ(Until(Events(), "worker OnCiStatus", 2), expected);
        ExpectNotes(Slice(rig.host.calls(HostEntry::OnCiStatus), 2, 4),
                    {Status(0, 0, kNoModule), Status(0, 0, kNoModule)}, WorkerThread());
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, OpenMmiReport,
                         ::testing::Values(OpenCase{"ModulePresent", true, 2},
                                           OpenCase{"NoModule", false, 0}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                             return info.param.name;
                         });

TEST_F(Mmi, InitialisationFailureReportsNothingAndLeavesTheSessionOpen) {
    rig.card.setResult(QORLIX_IOCTL_CI_INIT_MMI, testkit::kCardDeviceFailure);
    MmiReadGate gate(rig.card);
#ifndef _WIN32
    debug.Clear();
#endif
    EXPECT_EQ(plugin->OpenMmi(0), 0);
#ifndef _WIN32
    EXPECT_EQ(debug.Lines(), (Strings{"IOCTL Error: QORLIX_IOCTL_CI_INIT_MMI_Fun failed! \n",
                                      "Cannot init MMI!\n"}));
#endif
    // Polls begin all the same, and no PollState read came before them.
    ASSERT_TRUE(gate.AwaitRead());
    const Strings events = Events();
    EXPECT_EQ(WithPrefix(events, "host "), Strings{"host INIT_MMI"});
    EXPECT_EQ(WithPrefix(events, "worker "), (Strings{"worker GET_STATE", "worker GET_MMI"}));
    EXPECT_TRUE(rig.host.calls().empty());

    // The module's MMI never opened: it shows the closed screen.
    gate.Open();
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::OnMmiMenu));
    ExpectNotes(Slice(rig.host.calls(), 0, 2), {Status(0, 2, ""), MenuClosed()}, WorkerThread());
    EXPECT_EQ(plugin->CloseMmi(0), 1);
}

// --- Closing ---

TEST_F(Mmi, CloseSendsTheCommandAndNoPollFollows) {
    MmiReadGate gate(rig.card);
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    ASSERT_TRUE(gate.AwaitRead());  // a poll is under way
    const size_t notes = rig.host.calls().size();

    EXPECT_EQ(plugin->CloseMmi(0), 1);
    EXPECT_EQ(rig.host.calls().size(), notes);
    EXPECT_EQ(After(Events(), "worker GET_MMI"), Strings{"host CLOSE_MMI"});
    EXPECT_EQ(rig.card.cam().closeCount(), 1);

    // The poll under way is finished and shows the now closed module; then
    // the worker polls no more.
    gate.Open();
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::OnMmiMenu));
    LetWorkerIdle();
    EXPECT_EQ(After(Events(), "host CLOSE_MMI"),
              (Strings{"worker GET_STATE", "worker OnCiStatus", "worker OnMmiMenu"}));
    ExpectNotes(Slice(rig.host.calls(), notes, SIZE_MAX), {Status(0, 2, ""), MenuClosed()},
                WorkerThread());
}

TEST_F(Mmi, EnablingCiAgainEndsTheSession) {
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    ASSERT_EQ(plugin->EnableCi(0), 1);
    ASSERT_EQ(plugin->EnableCi(1), 1);
    ASSERT_EQ(plugin->IsCiEnabled(), 1);
    rig.card.clearCommands();
    rig.host.clearCalls();
    LetWorkerIdle();
    EXPECT_EQ(Events(), Strings{});
}

// --- Answers ---

enum class TextKind { Given, Null, Unreadable };

struct AnswerCase {
    const char* name;
    int32_t choice;
    TextKind kind;
    std::string utf8;         // the host's text, when given
    std::string answerBytes;  // AnswerText as the device receives it (enquiry answers)
};

class AnswerImage : public Mmi, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerImage, IsTheWholeRecordTheCardReceives) {
    const AnswerCase& c = GetParam();
    ExpectAnsiIs1252();
    const WString text = testkit::utf8ToUtf16(c.utf8);
    testkit::UnreadablePage unreadable;
    ASSERT_NE(unreadable.text(), nullptr);
    const WCHAR* argument = c.kind == TextKind::Given  ? text.c_str()
                            : c.kind == TextKind::Null ? nullptr
                                                       : unreadable.text();

    EXPECT_EQ(plugin->AnswerMmi(0, c.choice, argument), 1);

    MmiObject expected = ZeroObject();
    if (c.choice == -1) {
        Put(expected.AnswerText, c.answerBytes);
        expected.AnswerLength = static_cast<uint32_t>(c.answerBytes.size());
        expected.Type = 3;
    } else {
        expected.Choice = static_cast<uint32_t>(c.choice);
        expected.Type = 2;
    }
    const std::vector<RecordedCommand> commands = rig.card.commands();
    ASSERT_EQ(commands.size(), 1u);
    const RecordedCommand& sent = commands[0];
    EXPECT_EQ(sent.code, QORLIX_IOCTL_CI_ANSWER);
    EXPECT_EQ(sent.threadId, hostThread);
    EXPECT_TRUE(sent.inBufferNull);
    EXPECT_EQ(sent.inSize, 0u);
    EXPECT_FALSE(sent.outBufferNull);
    EXPECT_EQ(sent.outSize, sizeof(MmiObject));
    EXPECT_TRUE(sent.bytesReturnedGiven);
    EXPECT_EQ(FirstDifference(sent.outputOnEntry, BytesOf(expected)), "");
    const MmiObject got = sent.outputOnEntryAs<MmiObject>();
    EXPECT_EQ(testkit::hexDump(got.AnswerText, sizeof got.AnswerText),
              testkit::hexDump(expected.AnswerText, sizeof expected.AnswerText));
    EXPECT_TRUE(rig.host.calls().empty());
}

const std::string kSmiley = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerImage,
    ::testing::Values(AnswerCase{"EnquiryAscii", -1, TextKind::Given, "abc", "abc"},
                      AnswerCase{"EnquiryWindows1252", -1, TextKind::Given, "\xC3\xA9\xE2\x82\xAC",
                                 "\xE9\x80"},
                      AnswerCase{"EnquiryEmpty", -1, TextKind::Given, "", ""},
                      AnswerCase{"EnquiryNullText", -1, TextKind::Null, "", ""},
                      AnswerCase{"EnquiryOf255Fits", -1, TextKind::Given, std::string(255, 'y'),
                                 std::string(255, 'y')},
                      AnswerCase{"EnquiryOf300CutTo255", -1, TextKind::Given, std::string(300, 'x'),
                                 std::string(255, 'x')},
                      AnswerCase{"EnquiryCutNeverSplitsAPair", -1, TextKind::Given,
                                 std::string(254, 'a') + kSmiley + "b", std::string(254, 'a')},
                      AnswerCase{"MenuChoice4LeavesTheTextUnread", 4, TextKind::Unreadable, "", ""},
                      AnswerCase{"MenuChoice0IgnoresAText", 0, TextKind::Given, "abc", ""},
                      AnswerCase{"MenuChoiceNegative", -7, TextKind::Unreadable, "", ""},
                      AnswerCase{"MenuChoiceWiderThanAByte", 256, TextKind::Null, "", ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(Mmi, DeviceFailuresOfAnswerAndCloseAreNotReported) {
    rig.card.setResult(QORLIX_IOCTL_CI_ANSWER, testkit::kCardDeviceFailure);
    rig.card.setResult(QORLIX_IOCTL_CI_CLOSE_MMI, testkit::kCardDeviceFailure);
#ifndef _WIN32
    debug.Clear();
#endif
    EXPECT_EQ(plugin->AnswerMmi(0, 1, nullptr), 1);
    EXPECT_EQ(plugin->CloseMmi(0), 1);
    EXPECT_EQ(Events(), (Strings{"host ANSWER", "host CLOSE_MMI"}));
#ifndef _WIN32
    EXPECT_EQ(debug.Lines(), (Strings{"IOCTL Error: QORLIX_IOCTL_CI_ANSWER_Fun failed! \n",
                                      "IOCTL Error: QORLIX_IOCTL_CI_CLOSE_MMI_Fun failed! \n"}));
#endif
}

// --- Forwarding ---

struct ObjectRow {
    const char* name;
    std::function<void(MmiObject&)> fill;
    std::vector<Note> notes;  // what the host receives from this poll
    bool readFails = false;
};

// One session, one programmed object per poll: the read gate swaps the
// object in between two polls, so each row's records are exactly its poll's.
TEST_F(Mmi, EachPollForwardsTheObjectAsTheHostSeesIt) {
    std::vector<ObjectRow> rows = {
        {"closed, empty title, leftovers in the other fields",
         [](MmiObject& o) {
             Put(o.Subtitle, "left over");
             Put(o.Items[0], "item");
             o.ItemCount = 3;
             o.Type = kMmiTypeClosed;
         },
         {Status(0, 2, ""), MenuClosed()}},
        {"closed again, titled",
         [](MmiObject& o) {
             Put(o.Title, "Goodbye");
             o.Type = kMmiTypeClosed;
         },
         {Status(0, 2, "Goodbye"), MenuClosed()}},
        {"menu in Windows-1252 (e acute, u umlaut, U umlaut, euro)",
         [](MmiObject& o) {
             Put(o.Title, "Men\xFC");
             Put(o.Subtitle,
                 "Caf\xE9 & \xDC"
                 "ber");
             Put(o.BottomText, "9,99 \x80");
             Put(o.Items[0], "Option \xE9t\xE9");
             Put(o.Items[1], "\x80 5");
             Put(o.Items[2], "Z");
             Put(o.Items[3], "not counted");
             o.ItemCount = 3;
             o.Type = kMmiTypeMenu;
         },
         {Status(0, 2, "Men\xC3\xBC"),
          Menu(1, "Men\xC3\xBC",
               "Caf\xC3\xA9 & \xC3\x9C"
               "ber",
               "9,99 \xE2\x82\xAC", {"Option \xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5", "Z"}, 3)}},
        {"list of 12, every text filling its field",
         [](MmiObject& o) {
             Put(o.Title, std::string(256, 'T'));
             Put(o.Subtitle, std::string(256, 'S'));
             Put(o.BottomText, std::string(256, 'B'));
             for (int i = 0; i < kMmiDeviceItems; ++i) {
                 Put(o.Items[i], std::string(kMmiDeviceItemText, static_cast<char>('a' + i)));
             }
             o.Reserved1146[0] = 'R';
             o.Reserved1146[1] = 'R';
             o.ItemCount = 12;
             o.Type = kMmiTypeList;
         },
         {Status(0, 2, std::string(255, 'T')),
          Menu(0, std::string(255, 'T'), std::string(255, 'S'), std::string(255, 'B'),
               {std::string(42, 'a'), std::string(42, 'b'), std::string(42, 'c'),
                std::string(42, 'd'), std::string(42, 'e'), std::string(42, 'f'),
                std::string(42, 'g'), std::string(42, 'h'), std::string(42, 'i')},
               9)}},
        {"list with ItemCount 0",
         [](MmiObject& o) {
             Put(o.Title, "Empty");
             Put(o.Items[0], "not counted");
             o.ItemCount = 0;
             o.Type = kMmiTypeList;
         },
         {Status(0, 2, "Empty"), Menu(0, "Empty", "", "", {}, 0)}},
        {"menu with a negative ItemCount",
         [](MmiObject& o) {
             Put(o.Title, "Odd");
             Put(o.Items[0], "not counted");
             o.ItemCount = -2;
             o.Type = kMmiTypeMenu;
         },
         {Status(0, 2, "Odd"), Menu(1, "Odd", "", "", {}, 0)}},
        {"blind enquiry, prompt filling its field",
         [](MmiObject& o) {
             Put(o.Title, "PIN");
             Put(o.Subtitle, "Sub");
             Put(o.BottomText, "Bottom");
             Put(o.Items[0], "not the prompt");
             o.ItemCount = 5;
             Put(o.Prompt, std::string(256, 'P'));
             o.Choice = 0x43434343;  // "CCCC" right after the prompt
             o.BlindAnswer = 0x100;  // non-zero, though its low byte is not
             o.AnswerLength = 4;
             o.Type = kMmiTypeEnquiry;
         },
         {Status(0, 2, "PIN"), Menu(0, "PIN", "Sub", "Bottom", {std::string(255, 'P')}, 1),
          Enquiry(4, 1)}},
        {"open enquiry without a title",
         [](MmiObject& o) {
             Put(o.Prompt, "Name?");
             o.AnswerLength = 12;
             o.Type = kMmiTypeEnquiry;
         },
         {Status(0, 2, ""), Menu(0, "", "", "", {"Name?"}, 1), Enquiry(12, 0)}},
        {"type 7",
         [](MmiObject& o) {
             Put(o.Title, "Seven");
             Put(o.Items[0], "item");
             o.ItemCount = 1;
             o.Type = 7;
         },
         {Status(0, 2, "Seven")}},
        {"failed read, garbage left behind",
         [](MmiObject& o) {
             Put(o.Title, "Never seen");
             o.Type = kMmiTypeMenu;
         },
         {},
         true},
    };

    // The state word reports an MMI error throughout: only the objects may
    // decide what the host sees.
    CiState state;
    std::memset(&state, 0x5A, sizeof state);
    state.MmiState = 16;
    rig.card.setCiState(state);
    rig.card.setScribbleOnFailure(true);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].readFails) {
            rig.card.setResult(QORLIX_IOCTL_CI_GET_MMI, testkit::kCardDeviceFailure,
                               static_cast<int>(i + 1));
        }
    }

    ExpectAnsiIs1252();
    MmiReadGate gate(rig.card);
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    ASSERT_TRUE(gate.AwaitRead());
    const DWORD worker = WorkerThread();
    ASSERT_NE(worker, 0u);
    ASSERT_NE(worker, hostThread);
    for (const ObjectRow& row : rows) {
        SCOPED_TRACE(row.name);
        MmiObject object = ZeroObject();
        row.fill(object);
        rig.card.setMmiObject(object);
        const size_t before = rig.host.calls().size();
        ASSERT_TRUE(gate.Next());
        ExpectNotes(Slice(rig.host.calls(), before, SIZE_MAX), row.notes, worker);
    }
#ifndef _WIN32
    EXPECT_EQ(debug.Lines(), Strings{"IOCTL Error: QORLIX_IOCTL_CI_GET_MMI_Fun failed! \n"});
#endif
}

TEST_F(Mmi, ModuleRemovedDuringAPollIsReportedAndTheObjectStillForwarded) {
    MmiObject object = ZeroObject();
    Put(object.Title, "Still here");
    Put(object.Items[0], "One");
    object.ItemCount = 1;
    object.Type = kMmiTypeMenu;
    rig.card.setMmiObject(object);
    MmiReadGate gate(rig.card);
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    // The poll has found the module and is about to read its object.
    ASSERT_TRUE(gate.AwaitRead());
    rig.card.cam().remove();
    const size_t before = rig.host.calls().size();
    gate.Open();

    // That poll, then the next one, which finds no module.
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::OnCiStatus, before + 1));
    ASSERT_TRUE(rig.host.waitFor(
        [before](const std::vector<HostCall>& calls) { return calls.size() >= before + 3; }));
    ExpectNotes(Slice(rig.host.calls(), before, before + 3),
                {Status(0, 0, kNoModule), Menu(1, "Still here", "", "", {"One"}, 1),
                 Status(0, 0, kNoModule)},
                WorkerThread());
    EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_GET_MMI), 1u);
}

struct FailedReadCase {
    const char* name;
    bool garbage;  // the card leaves garbage in the record instead of leaving it alone
};

class FailedStateRead : public Mmi, public ::testing::WithParamInterface<FailedReadCase> {};

// The module is in and the worker's PollState read has seen it; from then on
// every state read fails. What a record holds after a failed read is not
// the device's answer and must not count as a module.
TEST_P(FailedStateRead, CountsAsNoModule) {
    rig.card.setScribbleOnFailure(GetParam().garbage);
    testkit::SimCard* card = &rig.card;
    const DWORD host = hostThread;
    auto failing = std::make_shared<bool>(false);
    // Runs before the read is served: the PollState read itself succeeds.
    rig.card.setHook([card, host, failing](const RecordedCommand& command) {
        if (command.code != QORLIX_IOCTL_CI_GET_STATE || command.threadId == host || *failing) {
            return;
        }
        *failing = true;
        card->setResult(QORLIX_IOCTL_CI_GET_STATE, testkit::kCardDeviceFailure);
    });
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    ExpectNotes(CallsFrom(hostThread), {Status(0, 2, kNoModule), Status(1, 0, kNoModule)},
                hostThread);

    // The first poll: no MMI read, one report.
    ASSERT_TRUE(rig.host.waitForCall(HostEntry::OnCiStatus, 3));
    ExpectNotes(Slice(rig.host.calls(), 2, 3), {Status(0, 0, kNoModule)}, WorkerThread());
    EXPECT_EQ(rig.card.count(QORLIX_IOCTL_CI_GET_MMI), 0u);
#ifndef _WIN32
    const Strings lines = debug.Lines();
    EXPECT_GE(lines.size(), 2u);  // the poll's two reads
    for (const std::string& line : lines) {
        EXPECT_EQ(line, "IOCTL Error: QORLIX_IOCTL_CI_GET_STATE_Fun failed! \n");
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Reads, FailedStateRead,
                         ::testing::Values(FailedReadCase{"OutputUntouched", false},
                                           FailedReadCase{"GarbageLeftBehind", true}),
                         [](const ::testing::TestParamInfo<FailedReadCase>& info) {
                             return info.param.name;
                         });

// --- A whole dialogue with the module ---

std::string Describe(const testkit::CamAnswer& a) {
    return "type=" + std::to_string(a.type) + " choice=" + std::to_string(a.choice) + " text=\"" +
           a.text + "\" length=" + std::to_string(a.answerLength) + " " + a.from + " -> " + a.to +
           (a.accepted ? "" : " (refused)");
}

TEST_F(Mmi, DialogueWithTheModuleFromTheHostsSide) {
    ExpectAnsiIs1252();
    const WString pin = testkit::utf8ToUtf16("1234");
    struct Step {
        const char* screen;
        std::vector<Note> notes;           // what the host receives for the screen
        std::function<uint8_t()> respond;  // what the host does then, between two polls
    };
    const std::vector<Step> steps = {
        {"main menu",
         {Status(0, 2, "Main menu"),
          Menu(1, "Main menu", "Smart card inserted \xE2\x80\x94 carte pr\xC3\xA9sente",
               "Select an item, 0 = exit",
               {"Subscription status", "Parental control", "Change PIN",
                "\xC3\x9C"
                "ber dieses Modul"},
               4)},
         [&] { return plugin->AnswerMmi(0, 1, nullptr); }},
        {"subscriptions list",
         {Status(0, 2, "Subscription status"),
          Menu(0, "Subscription status", "Entitlements on the card",
               "Renewal: 9,99 \xE2\x82\xAC a month",
               {"Sport Extra: valid until 31.12.2025",
                "Cin\xC3\xA9ma Premium: valid until 30.06.2025", "Kids: expired"},
               3)},
         [&] { return plugin->AnswerMmi(0, 0, nullptr); }},
        {"main menu again",
         {Status(0, 2, "Main menu"),
          Menu(1, "Main menu", "Smart card inserted \xE2\x80\x94 carte pr\xC3\xA9sente",
               "Select an item, 0 = exit",
               {"Subscription status", "Parental control", "Change PIN",
                "\xC3\x9C"
                "ber dieses Modul"},
               4)},
         [&] { return plugin->AnswerMmi(0, 3, nullptr); }},
        {"PIN enquiry",
         {Status(0, 2, "Code PIN"),
          Menu(0, "Code PIN", "Contr\xC3\xB4le d'acc\xC3\xA8s", "0 = back",
               {"Enter your 4-digit PIN"}, 1),
          Enquiry(4, 1)},
         [&] { return plugin->AnswerMmi(0, -1, pin.c_str()); }},
        {"PIN accepted",
         {Status(0, 2, "PIN accepted"),
          Menu(0, "PIN accepted", "", "", {"The setting has been changed."}, 1)},
         [&] { return plugin->CloseMmi(0); }},
    };

    MmiReadGate gate(rig.card);
    ASSERT_EQ(plugin->OpenMmi(0), 1);
    ExpectNotes(CallsFrom(hostThread), {Status(0, 2, kNoModule), Status(1, 0, kNoModule)},
                hostThread);
    ASSERT_TRUE(gate.AwaitRead());
    const DWORD worker = WorkerThread();
    ASSERT_NE(worker, hostThread);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.screen);
        const size_t before = rig.host.calls().size();
        ASSERT_TRUE(gate.Next());
        ExpectNotes(Slice(rig.host.calls(), before, SIZE_MAX), step.notes, worker);
        EXPECT_EQ(step.respond(), 1);
    }

    // The poll under way when the host closed shows the closed module.
    const size_t before = rig.host.calls().size();
    gate.Open();
    ASSERT_TRUE(rig.host.waitFor(
        [before](const std::vector<HostCall>& calls) { return calls.size() >= before + 2; }));
    LetWorkerIdle();
    ExpectNotes(Slice(rig.host.calls(), before, SIZE_MAX), {Status(0, 2, ""), MenuClosed()},
                worker);

    Strings answers;
    for (const testkit::CamAnswer& answer : rig.card.cam().answers()) {
        answers.push_back(Describe(answer));
    }
    EXPECT_EQ(answers, (Strings{
                           "type=2 choice=1 text=\"\" length=0 main -> subscriptions",
                           "type=2 choice=0 text=\"\" length=0 subscriptions -> main",
                           "type=2 choice=3 text=\"\" length=0 main -> pin",
                           "type=3 choice=0 text=\"1234\" length=4 pin -> pin_accepted",
                       }));
    for (const RecordedCommand& command : rig.card.commands()) {
        const bool fromHost = command.code == QORLIX_IOCTL_CI_ANSWER ||
                              command.code == QORLIX_IOCTL_CI_INIT_MMI ||
                              command.code == QORLIX_IOCTL_CI_CLOSE_MMI;
        if (fromHost) {
            EXPECT_EQ(command.threadId, hostThread) << command.name();
        }
    }
    EXPECT_EQ(rig.card.cam().initCount(), 1);
    EXPECT_EQ(rig.card.cam().closeCount(), 1);
    EXPECT_EQ(rig.card.cam().currentScreen(), testkit::kCamClosed);
#ifndef _WIN32
    EXPECT_EQ(debug.Lines(), Strings{});
#endif
}

// --- No host ---

class MmiWithoutHost : public Mmi {
protected:
    void SetUp() override { Start(nullptr); }
};

TEST_F(MmiWithoutHost, EveryOperationReturnsAsWithAHostAndSendsItsCommands) {
    // An enquiry takes a poll down its longest path.
    MmiObject object = ZeroObject();
    Put(object.Title, "PIN");
    Put(object.Prompt, "Code?");
    object.BlindAnswer = 1;
    object.AnswerLength = 4;
    object.Type = kMmiTypeEnquiry;
    rig.card.setMmiObject(object);
    const WString pin = testkit::utf8ToUtf16("1234");

    EXPECT_EQ(plugin->OpenMmi(1), 0);
    EXPECT_EQ(plugin->OpenMmi(0), 1);
    EXPECT_EQ(WithPrefix(Events(), "host "),
              (Strings{"host INIT_MMI", "host GET_STATE", "host GET_STATE"}));
    // Two reads of the object: the first poll went all the way through.
    ASSERT_TRUE(rig.card.waitForCommand(QORLIX_IOCTL_CI_GET_MMI, 2));
    EXPECT_EQ(plugin->AnswerMmi(0, -1, pin.c_str()), 1);
    EXPECT_EQ(plugin->AnswerMmi(0, 2, nullptr), 1);
    EXPECT_EQ(plugin->AnswerMmi(1, 2, nullptr), 0);
    EXPECT_EQ(plugin->CloseMmi(1), 0);
    EXPECT_EQ(plugin->CloseMmi(0), 1);
    rig.card.setResult(QORLIX_IOCTL_CI_INIT_MMI, testkit::kCardDeviceFailure);
    EXPECT_EQ(plugin->OpenMmi(0), 0);
    EXPECT_EQ(plugin->CloseMmi(0), 1);

    const Strings fromHost = WithPrefix(Events(), "host ");
    EXPECT_EQ(After(fromHost, "host GET_STATE"),
              (Strings{"host GET_STATE", "host ANSWER", "host ANSWER", "host CLOSE_MMI",
                       "host INIT_MMI", "host CLOSE_MMI"}));
    const std::vector<RecordedCommand> answers = rig.card.commands(QORLIX_IOCTL_CI_ANSWER);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].outputOnEntryAs<MmiObject>().AnswerLength, 4u);
    EXPECT_TRUE(rig.host.calls().empty());
}

}  // namespace
