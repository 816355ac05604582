// Reliability: every device command failing (always, or on its first or
// second call) on every road that sends it; hosts that hand out negative
// request ids, block inside notifications or call back into the plug-in;
// a slow card; thousands of lifecycles across threads; hostile MMI objects
// and hostile sections. Natively the worker's waits belong to the test
// (testkit::WorkerStepper) wherever a road runs on the worker's time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "testkit/service_record_builder.h"
#include "sim/cam_model.h"
#include "sim/command_table.h"
#include "testkit/mmi_records.h"
#include "testkit/reference_pmt.h"
#include "sim/text.h"
#include "sim/tk_lock.h"
#include "sim/tk_thread.h"
#include "testkit/worker_stepper.h"
#include "tests/plugin_rig.h"

#if defined(__SANITIZE_THREAD__)
#define RELIABILITY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELIABILITY_TSAN 1
#endif
#endif

using testkit::Bytes;
using testkit::HostCall;
using testkit::HostEntry;
using testkit::OpenOnExit;
using testkit::RecordedCommand;
using testkit::WString;

namespace {

using Strings = std::vector<std::string>;

// Fewer rounds where each costs more: under Wine the worker runs on its real
// 200 ms waits, and ThreadSanitizer slows every thread's start.
#if defined(_WIN32)
constexpr int kPolls = 2;
constexpr int kLifecycleThreads = 4;
constexpr int kLifecycleRounds = 50;
#elif defined(RELIABILITY_TSAN)
constexpr int kPolls = 4;
constexpr int kLifecycleThreads = 4;
constexpr int kLifecycleRounds = 250;
#else
constexpr int kPolls = 4;
constexpr int kLifecycleThreads = 4;
constexpr int kLifecycleRounds = 500;
#endif

constexpr DWORD kStartTick = 1000;
constexpr DWORD kWaitMs = 5000;
constexpr DWORD kWorkerWaitMs = 200;
constexpr DWORD kSlowCommandMs = 300;

const ServiceCookie kCookie = testkit::cookiePattern(0x40);
// What the card leaves in the output of a failed read. Nothing this suite
// feeds the plug-in holds the byte, so in a host record it is garbage.
constexpr uint8_t kScribble = 0xA5;

const uint32_t kAllCommands[] = {
    QORLIX_IOCTL_DISEQC_TRANSMIT,  QORLIX_IOCTL_CONFIG_WRITE, QORLIX_IOCTL_CONFIG_READ,
    QORLIX_IOCTL_DEVICE_INFO_READ, QORLIX_IOCTL_LNB_CONTROL,  QORLIX_IOCTL_CI_GET_STATE,
    QORLIX_IOCTL_CI_INIT_MMI,      QORLIX_IOCTL_CI_GET_MMI,   QORLIX_IOCTL_CI_ANSWER,
    QORLIX_IOCTL_CI_CLOSE_MMI,     QORLIX_IOCTL_CI_SEND_PMT,
};

#ifndef _WIN32
bool IsCiCommand(uint32_t code) {
    return code == QORLIX_IOCTL_CI_GET_STATE || code == QORLIX_IOCTL_CI_INIT_MMI ||
           code == QORLIX_IOCTL_CI_GET_MMI || code == QORLIX_IOCTL_CI_ANSWER ||
           code == QORLIX_IOCTL_CI_CLOSE_MMI || code == QORLIX_IOCTL_CI_SEND_PMT;
}

std::string FailureLine(uint32_t code) {
    return "IOCTL Error: " + testkit::commandName(code) + "_Fun failed! \n";
}
#endif

// A PMT section of program 18 and the CA PMT it gives for PIDs 0x101/0x102.
const Bytes& kSection = testkit::kReferencePmt;
const Bytes& kCaPmt = testkit::kReferenceCaPmt;
constexpr uint16_t kProgram = 18;
constexpr uint16_t kPmtPid = 0x0A0;

testkit::ServiceRecordBuilder Tuned() { return testkit::referenceService().cookie(kCookie); }

// Takes the cookie and asks for no PMT.
ServiceRecord CookieOnly() {
    return testkit::ServiceRecordBuilder().programNumber(0).cookie(kCookie).build();
}

void Deliver(IBdaExtInterface* instance, const Bytes& section) {
    instance->OnSection(section.data(), static_cast<int32_t>(section.size()));
}


// --- Device records and what the host is owed for them ---

void PutDevice(char* field, size_t size, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

MmiObject MenuObject() {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    PutDevice(object.Title, sizeof object.Title, "Main menu");
    PutDevice(object.Subtitle, sizeof object.Subtitle, "Smart card ready");
    PutDevice(object.BottomText, sizeof object.BottomText, "0 = exit");
    const char* items[] = {"Subscriptions", "Parental control", "Module information"};
    for (int i = 0; i < 3; ++i) PutDevice(object.Items[i], kMmiDeviceItemText, items[i]);
    object.ItemCount = 3;
    object.Type = kMmiTypeMenu;
    return object;
}

MmiObject EnquiryObject() {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    PutDevice(object.Title, sizeof object.Title, "Parental control");
    PutDevice(object.Prompt, sizeof object.Prompt, "Enter your PIN");
    object.BlindAnswer = 1;
    object.AnswerLength = 4;
    object.Type = kMmiTypeEnquiry;
    return object;
}

bool HoldsScribble(const std::vector<uint8_t>& record) {
    return std::find(record.begin(), record.end(), kScribble) != record.end();
}

// --- One side's traffic, in its order ---

struct Event {
    uint64_t sequence = 0;
    bool isCommand = false;
    uint32_t code = 0;  // a command
    bool ok = false;    // a command the card completed with success
    HostCall call;      // a host call

    std::string Describe() const {
        if (isCommand) return testkit::commandName(code) + (ok ? " (ok)" : " (failed)");
        return testkit::entryName(call.entry);
    }
};

// The rules a poll's traffic keeps, checked event by event so that they hold
// whichever way the worker's cycles fell: the MMI object is read only after
// a state read that worked; a status report follows its own state read and
// says "module present", with the object's title, only from a read that
// worked; a menu and an enquiry follow an object read that worked and carry
// exactly what the object says; nothing of a failed object read reaches the
// host; an object read that worked is forwarded whole unless the trace ends
// (a worker that was stopped). The test's own thread alternates slots 0 and
// 1 (OpenMmi); the worker reports slot 0 only.
void CheckMmiTraffic(const std::vector<Event>& t, const MmiObject& object, bool hostThread) {
    const std::unique_ptr<MmiMenuMsg> menu = testkit::expectedMenu(object, kCookie);
    const MmiEnquiryMsg enquiry = testkit::expectedEnquiry(object, kCookie);
    auto command = [&](size_t i, uint32_t code) {
        return i < t.size() && t[i].isCommand && t[i].code == code;
    };
    auto call = [&](size_t i, HostEntry entry) {
        return i < t.size() && !t[i].isCommand && t[i].call.entry == entry;
    };
    int32_t slot = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const Event& e = t[i];
        SCOPED_TRACE("event " + std::to_string(i) + ": " + e.Describe());
        if (e.isCommand) {
            if (e.code != QORLIX_IOCTL_CI_GET_MMI) continue;
            EXPECT_TRUE(i > 0 && command(i - 1, QORLIX_IOCTL_CI_GET_STATE) && t[i - 1].ok)
                << "the object was read on a state read that failed";
            const size_t left = t.size() - i - 1;
            if (e.ok) {
                if (left >= 1) {
                    EXPECT_TRUE(command(i + 1, QORLIX_IOCTL_CI_GET_STATE));
                }
                if (left >= 2) {
                    EXPECT_TRUE(call(i + 2, HostEntry::OnCiStatus));
                }
                if (menu && left >= 3) {
                    EXPECT_TRUE(call(i + 3, HostEntry::OnMmiMenu));
                }
                if (menu && object.Type == kMmiTypeEnquiry && left >= 4) {
                    EXPECT_TRUE(call(i + 4, HostEntry::OnMmiEnquiry));
                }
            } else {
                EXPECT_FALSE(left >= 1 && !t[i + 1].isCommand) << "a failed object read forwarded";
                EXPECT_FALSE(command(i + 1, QORLIX_IOCTL_CI_GET_STATE) &&
                             call(i + 2, HostEntry::OnCiStatus))
                    << "a failed object read was followed by its status report";
            }
            continue;
        }
        switch (e.call.entry) {
            case HostEntry::OnCiStatus: {
                if (!(i > 0 && command(i - 1, QORLIX_IOCTL_CI_GET_STATE))) {
                    ADD_FAILURE() << "a status report without its own state read";
                    break;
                }
                const int32_t expectedSlot = hostThread ? slot : 0;
                slot ^= hostThread ? 1 : 0;
                const bool present = expectedSlot == 0 && t[i - 1].ok;
                const bool titled =
                    present && i >= 2 && command(i - 2, QORLIX_IOCTL_CI_GET_MMI) && t[i - 2].ok;
                const CiStatusMsg want = testkit::expectedStatus(
                    kCookie, expectedSlot, present ? 2 : 0,
                    titled ? testkit::hostTextOf(object.Title, sizeof object.Title)
                           : testkit::hostTextOf(testkit::kNoModuleStatusText,
                                                 sizeof testkit::kNoModuleStatusText));
                EXPECT_EQ(testkit::firstDifference(e.call.record, &want, sizeof want), "");
                break;
            }
            case HostEntry::OnMmiMenu:
                EXPECT_TRUE(i >= 3 && call(i - 1, HostEntry::OnCiStatus) &&
                            command(i - 2, QORLIX_IOCTL_CI_GET_STATE) &&
                            command(i - 3, QORLIX_IOCTL_CI_GET_MMI) && t[i - 3].ok)
                    << "a menu without an object read that worked";
                if (!menu) {
                    ADD_FAILURE() << "a menu for an object of type " << object.Type;
                    break;
                }
                EXPECT_EQ(testkit::firstDifference(e.call.record, menu.get(), sizeof *menu), "");
                break;
            case HostEntry::OnMmiEnquiry:
                EXPECT_TRUE(i > 0 && call(i - 1, HostEntry::OnMmiMenu));
                EXPECT_EQ(object.Type, kMmiTypeEnquiry);
                EXPECT_EQ(testkit::firstDifference(e.call.record, &enquiry, sizeof enquiry), "");
                break;
            default:
                ADD_FAILURE() << "unexpected " << testkit::entryName(e.call.entry);
        }
    }
}

void ExpectEveryRequestStopped(const testkit::RecordingHost& host) {
    EXPECT_EQ(host.unmatchedRequests(), "");
}

#ifndef _WIN32
// Pauses the plug-in asks for, counted instead of slept.
class PauseLog {
public:
    PauseLog() { ZuviSetSleepHook(&PauseLog::Hook, this); }
    ~PauseLog() { ZuviSetSleepHook(nullptr, nullptr); }
    PauseLog(const PauseLog&) = delete;
    PauseLog& operator=(const PauseLog&) = delete;

    size_t Count() {
        testkit::TkLockGuard held(mutex_);
        return count_;
    }

private:
    static void Hook(void* context, DWORD) {
        auto* self = static_cast<PauseLog*>(context);
        testkit::TkLockGuard held(self->mutex_);
        ++self->count_;
    }

    testkit::TkMutex mutex_;
    size_t count_ = 0;
};
#endif

// --- One instance on one card ---

enum class Mode { Always = 0, First = 1, Second = 2 };

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Always:
            return "Always";
        case Mode::First:
            return "FirstCall";
        case Mode::Second:
            return "SecondCall";
    }
    return "?";
}

void PrintTo(Mode mode, std::ostream* os) { *os << ModeName(mode); }

// call counts from 1 within the road under test.
bool Fails(Mode mode, int call) { return mode == Mode::Always || call == static_cast<int>(mode); }

// The rig, the debugger capture and (natively, when stepped) the worker's
// clock and waits, torn down so that late workers stay safe: waits let go,
// the instance destroyed, every thread and event of the plug-in awaited,
// and only then the card, the host and the library dropped.
class Bench {
public:
    explicit Bench(bool stepped) : tester_(GetCurrentThreadId()) {
#ifndef _WIN32
        capture_ = std::make_unique<DebugCapture>();
        if (stepped) stepper_ = std::make_unique<testkit::WorkerStepper>(kStartTick);
#else
        (void)stepped;
#endif
        rig_ = std::make_unique<PluginRig>(false);
    }
    ~Bench() { Finish(); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    PluginRig& rig() { return *rig_; }
    testkit::SimCard& card() { return rig_->card; }
    testkit::RecordingHost& host() { return rig_->host; }
    IBdaExtInterface* instance() { return rig_->instance; }
    DWORD tester() const { return tester_; }
    // The commands of the failing code sent before its rule was set.
    size_t failFrom() const { return failFrom_; }

    IBdaExtInterface* Create() {
        host().markAlive();
        return rig_->Create();
    }

    // An instance with CI enabled that has taken kCookie's service.
    void StartCi() {
        ASSERT_NE(Create(), nullptr);
        ASSERT_EQ(instance()->EnableCi(1), 1);
        ASSERT_EQ(instance()->IsCiEnabled(), 1);
        const ServiceRecord service = CookieOnly();
        instance()->SetService(&service, 1);
#ifndef _WIN32
        if (stepper_) {
            ASSERT_TRUE(stepper_->awaitHeld());
        }
#endif
    }

    // The failure of the road under test, counted from the next command.
    void FailFrom(uint32_t code, Mode mode) {
        failFrom_ = card().count(code);
        const int base = static_cast<int>(failFrom_);
        card().setResult(
            code, testkit::kCardDeviceFailure,
            mode == Mode::Always ? testkit::SimCard::kEveryCall : base + static_cast<int>(mode));
    }

    // Natively one worker cycle (a wake when something was posted, else a
    // time-out); on Windows the worker keeps its own time.
    bool Step() {
#ifndef _WIN32
        if (stepper_) return stepper_->step();
#endif
        return true;
    }

    void SetTick(DWORD tick) {
#ifndef _WIN32
        if (stepper_) stepper_->setTick(tick);
#else
        (void)tick;
#endif
    }

    // n idle cycles natively; on Windows 2n more state reads of the worker
    // (a poll reads once or twice), so at least n - 1 whole polls.
    bool Polls(int n) {
#ifndef _WIN32
        if (stepper_) {
            for (int i = 0; i < n; ++i) {
                if (!stepper_->step()) return false;
            }
            return true;
        }
#endif
        const size_t reads = WorkerCommands(QORLIX_IOCTL_CI_GET_STATE) + 2 * static_cast<size_t>(n);
        const DWORD me = tester_;
        return card().waitFor(
            [&](const std::vector<RecordedCommand>& commands) {
                size_t seen = 0;
                for (const RecordedCommand& c : commands) {
                    seen += c.threadId != me && c.code == QORLIX_IOCTL_CI_GET_STATE ? 1 : 0;
                }
                return seen >= reads;
            },
            static_cast<DWORD>(n) * 6 * kWorkerWaitMs + kWaitMs);
    }

    // Up to maxCycles worker cycles natively, until the host has had n calls
    // of the entry; on Windows waits for them.
    bool CyclesForCall(HostEntry entry, size_t n, int maxCycles = 1) {
#ifndef _WIN32
        if (stepper_) {
            for (int i = 0; i < maxCycles && host().count(entry) < n; ++i) {
                if (!stepper_->step()) return false;
            }
            return host().count(entry) >= n;
        }
#else
        (void)maxCycles;
#endif
        return host().waitForCall(entry, n);
    }

    size_t WorkerCommands(uint32_t code) {
        size_t n = 0;
        for (const RecordedCommand& c : card().commands(code)) n += c.threadId != tester_ ? 1 : 0;
        return n;
    }
    size_t WorkerCalls(HostEntry entry) {
        size_t n = 0;
        for (const HostCall& call : host().calls(entry)) n += call.threadId != tester_ ? 1 : 0;
        return n;
    }
    std::vector<HostCall> TesterCalls(HostEntry entry) {
        std::vector<HostCall> found;
        for (const HostCall& call : host().calls(entry)) {
            if (call.threadId == tester_) found.push_back(call);
        }
        return found;
    }

    // The commands and host calls of the test's thread, or of the plug-in's.
    std::vector<Event> Trace(bool onTester) {
        std::vector<Event> events;
        for (const RecordedCommand& c : card().commands()) {
            if ((c.threadId == tester_) != onTester) continue;
            Event e;
            e.sequence = c.sequence;
            e.isCommand = true;
            e.code = c.code;
            e.ok = c.completed && SUCCEEDED(c.result);
            events.push_back(e);
        }
        for (const HostCall& call : host().calls()) {
            if ((call.threadId == tester_) != onTester) continue;
            Event e;
            e.sequence = call.sequence;
            e.call = call;
            events.push_back(e);
        }
        std::sort(events.begin(), events.end(),
                  [](const Event& a, const Event& b) { return a.sequence < b.sequence; });
        return events;
    }

#ifndef _WIN32
    Strings Lines() { return capture_->Lines(); }
#endif

    // Ends CI and the instance, then waits until the plug-in runs no thread
    // and holds no event or channel any more.
    void Stop() {
#ifndef _WIN32
        if (stepper_) stepper_->release();
#endif
        if (!rig_) return;
        rig_->Destroy();
        Settle();
    }

    // With the instance destroyed: the rig's audit (late workers awaited,
    // nothing outstanding or seen by card or host, kernel objects back).
    void Settle() {
        for (const std::string& problem : rig_->audit()) ADD_FAILURE() << problem;
    }

    void Finish() {
        if (!rig_) return;
        Stop();
        for (const HostCall& call : host().calls()) {
            EXPECT_FALSE(HoldsScribble(call.record))
                << testkit::entryName(call.entry) << " carries the card's garbage";
        }
        rig_.reset();  // audits
#ifndef _WIN32
        stepper_.reset();
        capture_.reset();
#endif
    }

private:
    const DWORD tester_;
    size_t failFrom_ = 0;
#ifndef _WIN32
    std::unique_ptr<DebugCapture> capture_;
    std::unique_ptr<testkit::WorkerStepper> stepper_;
#endif
    std::unique_ptr<PluginRig> rig_;
};

// --- Every command failing on every road that sends it ---

void CreateThreeTimes(Bench& b, uint32_t code, Mode mode) {
    b.FailFrom(code, mode);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("creation " + std::to_string(k));
        const bool failing = Fails(mode, k);
        const ConfigBlock onCard = b.card().configBlock();
        const size_t writes = b.card().count(QORLIX_IOCTL_CONFIG_WRITE);
        IBdaExtInterface* instance = b.Create();
        EXPECT_EQ(b.rig().filter.outstandingReferences(), "");
        if (code == QORLIX_IOCTL_DEVICE_INFO_READ && failing) {
            EXPECT_EQ(instance, nullptr);
            EXPECT_EQ(b.card().refCount(), 0);
            continue;
        }
        ASSERT_NE(instance, nullptr);
        const BdaExtInfo info = b.rig().Info();
        const int32_t deviceConfig = info.DeviceConfig;
        EXPECT_EQ(info.CiAvailable, 1);
        const bool unread = code == QORLIX_IOCTL_CONFIG_READ && failing;
        EXPECT_EQ(deviceConfig, unread ? -1 : 2);
        // Written back only as read: never a block the device did not give.
        ASSERT_EQ(b.card().count(QORLIX_IOCTL_CONFIG_WRITE) - writes, unread ? 0u : 1u);
        if (!unread) {
            ConfigBlock expected = onCard;
            expected.Setting = 0;
            EXPECT_EQ(testkit::hexDump(b.card().last(QORLIX_IOCTL_CONFIG_WRITE)->input),
                      testkit::hexDump(&expected, sizeof expected));
        }
        EXPECT_EQ(instance->SetLnbPower(1), 1);  // and the instance works
        b.rig().Destroy();
        EXPECT_EQ(b.card().refCount(), 0);
    }
}

void LnbPowerThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NE(b.Create(), nullptr);
    b.FailFrom(code, mode);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("SetLnbPower " + std::to_string(k));
        const uint8_t on = k % 2;
        EXPECT_EQ(b.instance()->SetLnbPower(on), Fails(mode, k) ? 0 : 1);
        LnbParams expected;
        std::memset(&expected, 0, sizeof expected);
        expected.Power = on;
        EXPECT_EQ(testkit::hexDump(b.card().last(code)->input),
                  testkit::hexDump(&expected, sizeof expected));
    }
}

void LnbParametersThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NE(b.Create(), nullptr);
    const SatCommand command = testkit::SatCommandBuilder()
                                   .kind(1)
                                   .option1(4)
                                   .frequencies(9750000, 10600000, 11700000)
                                   .power(1)
                                   .singleFrequency(0)
                                   .option2(3)
                                   .build();
    b.FailFrom(code, mode);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("SendSatCommand " + std::to_string(k));
        const size_t sent = b.card().count(code);
        EXPECT_EQ(b.instance()->SendSatCommand(&command), Fails(mode, k) ? 0 : 1);
        EXPECT_EQ(b.card().count(code), sent + 1);  // no retry
    }
}

void DiseqcThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NE(b.Create(), nullptr);
#ifndef _WIN32
    PauseLog pauses;
#endif
    const SatCommand command = testkit::SatCommandBuilder()
                                   .kind(0)
                                   .message({0xE0, 0x10, 0x38, 0xF0})
                                   .repeat(2, 15)
                                   .build();
    b.FailFrom(code, mode);
    int call = 0;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("SendSatCommand " + std::to_string(k));
        // Transmissions until the first failure; a pause only between two.
        size_t due = 0;
        size_t pausesDue = 0;
        bool ok = true;
        for (int t = 0; t < 2 && ok; ++t) {
            ++due;
            ok = !Fails(mode, ++call);
            if (ok && t == 0) ++pausesDue;
        }
        const size_t before = b.card().count(code);
#ifndef _WIN32
        const size_t paused = pauses.Count();
#endif
        EXPECT_EQ(b.instance()->SendSatCommand(&command), ok ? 1 : 0);
        const auto sent = b.card().commands(code);
        ASSERT_EQ(sent.size() - before, due);
        // Each call starts from the host's record again.
        EXPECT_EQ(sent[before].inputAs<DiseqcMessage>().Data[0], 0xE0);
        if (due == 2) {
            EXPECT_EQ(sent[before + 1].inputAs<DiseqcMessage>().Data[0], 0xE1);
        }
#ifndef _WIN32
        EXPECT_EQ(pauses.Count() - paused, pausesDue);
#else
        (void)pausesDue;
#endif
    }
}

void OpenMmiThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.FailFrom(code, mode);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("OpenMmi " + std::to_string(k));
        const bool failing = Fails(mode, k);
        const size_t statuses = b.TesterCalls(HostEntry::OnCiStatus).size();
#ifndef _WIN32
        const size_t lines = b.Lines().size();
#endif
        EXPECT_EQ(b.instance()->OpenMmi(0), failing ? 0 : 1);
        EXPECT_EQ(b.TesterCalls(HostEntry::OnCiStatus).size() - statuses, failing ? 0u : 2u);
#ifndef _WIN32
        // The worker is held in its wait: every line is this call's.
        const Strings all = b.Lines();
        const Strings added(all.begin() + static_cast<ptrdiff_t>(lines), all.end());
        EXPECT_EQ(added, failing ? (Strings{FailureLine(code), "Cannot init MMI!\n"}) : Strings{});
#endif
        EXPECT_EQ(b.instance()->CloseMmi(0), 1);
    }
    CheckMmiTraffic(b.Trace(true), MenuObject(), true);
}

void OpenMmiStatusTwice(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.FailFrom(code, mode);
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE("OpenMmi " + std::to_string(j + 1));
        const size_t before = b.TesterCalls(HostEntry::OnCiStatus).size();
        EXPECT_EQ(b.instance()->OpenMmi(0), 1);  // the reads' results are not examined
        const auto statuses = b.TesterCalls(HostEntry::OnCiStatus);
        ASSERT_EQ(statuses.size(), before + 2);
#ifndef _WIN32
        // The worker is held, so the reads are this call's: a failed one
        // counts as no module.
        const int32_t slot0 = statuses[before].status().Status;
        EXPECT_EQ(slot0, Fails(mode, 2 * j + 1) ? 0 : 2);
#endif
        EXPECT_EQ(b.instance()->CloseMmi(0), 1);
    }
    // Read by read, on both builds.
    CheckMmiTraffic(b.Trace(true), MenuObject(), true);
}

// Natively a state read's first call is the read of OpenMmi's wake, its
// second the first poll's; an object read's are the first two polls'.
void WorkerPolls(Bench& b, uint32_t code, Mode mode) {
    const MmiObject object = MenuObject();
    b.card().setMmiObject(object);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    ASSERT_EQ(b.instance()->OpenMmi(0), 1);
#ifdef _WIN32
    // The worker serves OpenMmi's wake on its own time: the failure is set
    // after that read, in the 200 ms before the first poll, so that no read
    // falls between counting the calls and setting the rule.
    const DWORD me = b.tester();
    ASSERT_TRUE(b.card().waitFor([me](const std::vector<RecordedCommand>& commands) {
        for (const RecordedCommand& c : commands) {
            if (c.threadId != me && c.code == QORLIX_IOCTL_CI_GET_STATE) return true;
        }
        return false;
    }));
#endif
    b.FailFrom(code, mode);
    ASSERT_TRUE(b.Step());  // natively the wake OpenMmi posted: one state read
    ASSERT_TRUE(b.Polls(kPolls));
    if (mode != Mode::Always) {
        // Nothing lost: a poll after the failure forwards the menu again.
        const DWORD tester = b.tester();
        EXPECT_TRUE(b.host().waitFor([tester](const std::vector<HostCall>& calls) {
            for (const HostCall& call : calls) {
                if (call.threadId != tester && call.entry == HostEntry::OnMmiMenu) return true;
            }
            return false;
        }));
    }
    b.Stop();
    const std::vector<Event> worker = b.Trace(false);
    CheckMmiTraffic(worker, object, false);
    CheckMmiTraffic(b.Trace(true), object, true);
    if (mode == Mode::Always) {
        if (code == QORLIX_IOCTL_CI_GET_STATE) {
            EXPECT_EQ(b.WorkerCommands(QORLIX_IOCTL_CI_GET_MMI), 0u);
        }
        EXPECT_EQ(b.WorkerCalls(HostEntry::OnMmiMenu), 0u);
    }
#ifndef _WIN32
    // Each stepped poll ended one way: a status report, or an object read
    // that failed.
    size_t reports = 0;
    size_t lostReads = 0;
    for (const Event& e : worker) {
        reports += !e.isCommand && e.call.entry == HostEntry::OnCiStatus ? 1 : 0;
        lostReads += e.isCommand && e.code == QORLIX_IOCTL_CI_GET_MMI && !e.ok ? 1 : 0;
    }
    EXPECT_EQ(reports + lostReads, static_cast<size_t>(kPolls));
    if (mode != Mode::Always) {
        ASSERT_FALSE(worker.empty());
        EXPECT_EQ(worker.back().Describe(), "OnMmiMenu") << "the last poll forwards the menu";
    }
#endif
}

void AnswerThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.FailFrom(code, mode);
    const WString pin = testkit::utf8ToUtf16("1234");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("AnswerMmi " + std::to_string(k));
        const size_t answers = b.card().cam().answers().size();
        const bool enquiry = k == 2;
        // The device's refusal is not reported.
        EXPECT_EQ(enquiry ? b.instance()->AnswerMmi(0, -1, pin.c_str())
                          : b.instance()->AnswerMmi(0, k, nullptr),
                  1);
        const MmiObject sent = b.card().last(code)->outputOnEntryAs<MmiObject>();
        const uint32_t type = sent.Type;
        EXPECT_EQ(type, enquiry ? kMmiAnswerEnquiry : kMmiAnswerMenu);
        if (enquiry) {
            const uint32_t length = sent.AnswerLength;
            EXPECT_EQ(std::string(sent.AnswerText), "1234");
            EXPECT_EQ(length, 4u);
        } else {
            const uint32_t choice = sent.Choice;
            EXPECT_EQ(choice, static_cast<uint32_t>(k));
        }
        // A refused answer never reached the module; the next one does.
        EXPECT_EQ(b.card().cam().answers().size() - answers, Fails(mode, k) ? 0u : 1u);
    }
}

void CloseThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    ASSERT_EQ(b.instance()->OpenMmi(0), 1);
    b.FailFrom(code, mode);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("CloseMmi " + std::to_string(k));
        const int closes = b.card().cam().closeCount();
        EXPECT_EQ(b.instance()->CloseMmi(0), 1);
        EXPECT_EQ(b.card().cam().closeCount() - closes, Fails(mode, k) ? 0 : 1);
    }
#ifndef _WIN32
    // Closed on the plug-in's side all the same: OpenMmi's wake reads the
    // state once, and no poll follows.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(b.Step());
    }
    EXPECT_EQ(b.WorkerCommands(QORLIX_IOCTL_CI_GET_STATE), 1u);
    EXPECT_EQ(b.WorkerCommands(QORLIX_IOCTL_CI_GET_MMI), 0u);
    EXPECT_EQ(b.WorkerCalls(HostEntry::OnCiStatus), 0u);
#endif
}

void SendCaPmtThreeTimes(Bench& b, uint32_t code, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({41, 42, 43});
    b.FailFrom(code, mode);
    const ServiceRecord service = Tuned().build();
    for (size_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE("channel change " + std::to_string(k));
        b.instance()->SetService(&service, 1);
        ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, k));
        Deliver(b.instance(), kSection);
        // Natively one cycle sends the object and stops the request.
        ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, k));
        ASSERT_EQ(b.card().count(code), k);
        const RecordedCommand sent = *b.card().last(code);
        EXPECT_EQ(sent.input, kCaPmt);
        EXPECT_EQ(FAILED(sent.result), Fails(mode, static_cast<int>(k)));
        // Stopped whether or not the CAM took the object, never retried.
        const HostCall stop = *b.host().last(HostEntry::StopSectionFilter);
        EXPECT_EQ(stop.requestId, static_cast<int32_t>(40 + k));
        EXPECT_EQ(stop.threadId, sent.threadId);
        EXPECT_GT(stop.sequence, sent.sequence);
    }
    EXPECT_EQ(b.card().count(code), 3u);
    EXPECT_EQ(b.host().count(HostEntry::StopSectionFilter), 3u);
}

struct Path {
    const char* name;
    uint32_t code;
    void (*run)(Bench&, uint32_t, Mode);
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

const Path kPaths[] = {
    {"CreateDeviceInfoRead", QORLIX_IOCTL_DEVICE_INFO_READ, CreateThreeTimes},
    {"CreateConfigRead", QORLIX_IOCTL_CONFIG_READ, CreateThreeTimes},
    {"CreateConfigWrite", QORLIX_IOCTL_CONFIG_WRITE, CreateThreeTimes},
    {"SetLnbPower", QORLIX_IOCTL_LNB_CONTROL, LnbPowerThreeTimes},
    {"SatCommandLnb", QORLIX_IOCTL_LNB_CONTROL, LnbParametersThreeTimes},
    {"SatCommandDiseqc", QORLIX_IOCTL_DISEQC_TRANSMIT, DiseqcThreeTimes},
    {"OpenMmiInit", QORLIX_IOCTL_CI_INIT_MMI, OpenMmiThreeTimes},
    {"OpenMmiState", QORLIX_IOCTL_CI_GET_STATE, OpenMmiStatusTwice},
    {"WorkerState", QORLIX_IOCTL_CI_GET_STATE, WorkerPolls},
    {"WorkerMmiObject", QORLIX_IOCTL_CI_GET_MMI, WorkerPolls},
    {"AnswerMmi", QORLIX_IOCTL_CI_ANSWER, AnswerThreeTimes},
    {"CloseMmi", QORLIX_IOCTL_CI_CLOSE_MMI, CloseThreeTimes},
    {"WorkerSendPmt", QORLIX_IOCTL_CI_SEND_PMT, SendCaPmtThreeTimes},
};

using FailureCase = std::tuple<Path, Mode, bool>;

class CommandFailure : public ::testing::TestWithParam<FailureCase> {};

// The road's own assertions run inside path.run; here what holds for all:
// the failure landed, and natively one line per failed CI command (plus
// "Cannot init MMI!" after a failed initialisation), none for the others.
TEST_P(CommandFailure, RightResultNothingUndefinedNothingLost) {
    const Path& path = std::get<0>(GetParam());
    const Mode mode = std::get<1>(GetParam());
    Bench b(true);
    b.card().setScribbleOnFailure(std::get<2>(GetParam()));
    path.run(b, path.code, mode);
    b.Stop();

    const auto all = b.card().commands(path.code);
    ASSERT_GT(all.size(), b.failFrom());
    const std::vector<RecordedCommand> sent(all.begin() + static_cast<ptrdiff_t>(b.failFrom()),
                                            all.end());
    size_t failed = 0;
    for (const RecordedCommand& c : sent) failed += FAILED(c.result) ? 1 : 0;
    EXPECT_EQ(failed, mode == Mode::Always ? sent.size() : 1u);
#ifndef _WIN32
    Strings expected;
    for (const RecordedCommand& c : b.card().commands()) {
        if (!FAILED(c.result) || !IsCiCommand(c.code)) continue;
        expected.push_back(FailureLine(c.code));
        if (c.code == QORLIX_IOCTL_CI_INIT_MMI) expected.push_back("Cannot init MMI!\n");
    }
    Strings lines = b.Lines();
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
#endif
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandFailure,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(Mode::Always, Mode::First,
                                                              Mode::Second),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    ModeName(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) ? "_GarbageLeft" : "");
                         });

// --- Hosts that hand out negative request ids ---

class NegativeRequestId : public ::testing::TestWithParam<int32_t> {};

TEST_P(NegativeRequestId, IsNeverStoppedAndTheNextRequestIs) {
    const int32_t id = GetParam();
    Bench b(true);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({id, 61});
    const ServiceRecord service = Tuned().build();
    b.instance()->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 1));
    // Long past the give-up: a negative id counts as no request.
    b.SetTick(kStartTick + 70000);
    ASSERT_TRUE(b.Step());
    // A host that delivers all the same: the object reaches the CAM.
    Deliver(b.instance(), kSection);
#ifndef _WIN32
    ASSERT_TRUE(b.Step());
#else
    ASSERT_TRUE(b.card().waitForCommand(QORLIX_IOCTL_CI_SEND_PMT));
#endif
    EXPECT_EQ(b.card().lastCaPmt(), kCaPmt);
    b.instance()->ResetService();
    b.instance()->SetService(&service, 0);
    EXPECT_EQ(b.host().count(HostEntry::StopSectionFilter), 0u);
    // The next request is a real one and is stopped.
    b.instance()->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 2));
    b.Stop();
    const auto stops = b.host().calls(HostEntry::StopSectionFilter);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].requestId, 61);
#ifndef _WIN32
    // The stepped cycle stored the id before the instance went: the
    // destroying thread stops it.
    EXPECT_EQ(stops[0].threadId, b.tester());
#else
    const DWORD worker = b.host().last(HostEntry::StartSectionFilter)->threadId;
    // On its own time the worker may still be inside StartSectionFilter as
    // the instance goes; then it stops the id it is handed itself.
    EXPECT_TRUE(stops[0].threadId == b.tester() || stops[0].threadId == worker)
        << "stopped on thread " << stops[0].threadId << ", neither the tester's (" << b.tester()
        << ") nor the worker's (" << worker << ")";
#endif
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(Ids, NegativeRequestId, ::testing::Values(-1, -2, -4096, INT_MIN),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == INT_MIN
                                        ? std::string("IntMin")
                                        : "Minus" +
                                              std::to_string(-static_cast<int64_t>(info.param));
                         });

// --- Hosts that block inside a notification ---

struct BlockCase {
    const char* name;
    HostEntry entry;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const BlockCase kBlockCases[] = {
    {"StartSectionFilter", HostEntry::StartSectionFilter},
    {"StopSectionFilter", HostEntry::StopSectionFilter},
    {"OnCiStatus", HostEntry::OnCiStatus},
    {"OnMmiMenu", HostEntry::OnMmiMenu},
    {"OnMmiEnquiry", HostEntry::OnMmiEnquiry},
};

using BlockParam = std::tuple<BlockCase, bool>;

class BlockingHost : public ::testing::TestWithParam<BlockParam> {};

// The worker's first call of the entry blocks until the test lets it go:
// after destroying the instance, or after posting new work and at least
// 300 ms, longer than any wait of the worker's.
TEST_P(BlockingHost, NeitherHoldsTheHostNorLosesWork) {
    const BlockCase& c = std::get<0>(GetParam());
    const bool destroy = std::get<1>(GetParam());
    testkit::TkGate inside;
    testkit::TkGate release;
    std::atomic<bool> taken{false};
    std::atomic<uint64_t> blocked{0};
    Bench b(false);
    OpenOnExit letGo(release);
    b.card().setMmiObject(EnquiryObject());
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    const DWORD tester = b.tester();
    b.host().setHook(c.entry, [&, tester, destroy](const HostCall& call) {
        if (call.threadId == tester || taken.exchange(true)) return;
        blocked.store(call.sequence);
        inside.open();
        // A host that takes its time, at least until the test has done its part.
        if (!destroy) testkit::tkSleep(kSlowCommandMs);
        release.wait(20000);
    });
    const ServiceRecord service = Tuned().build();
    if (c.entry == HostEntry::StartSectionFilter) {
        b.instance()->SetService(&service, 1);
    } else if (c.entry == HostEntry::StopSectionFilter) {
        b.instance()->SetService(&service, 1);
        ASSERT_TRUE(b.host().waitForCall(HostEntry::StartSectionFilter));
        Deliver(b.instance(), kSection);
    } else {
        ASSERT_EQ(b.instance()->OpenMmi(0), 1);
    }
    ASSERT_TRUE(inside.wait(kWaitMs));
    EXPECT_EQ(b.instance()->SetLnbPower(1), 1);

    if (destroy) {
        EXPECT_EQ(b.instance()->EnableCi(0), 1);
        EXPECT_EQ(b.instance()->IsCiEnabled(), 0);
        // Enabled again, but the new worker waits the blocked one out.
        EXPECT_EQ(b.instance()->EnableCi(1), 1);
        EXPECT_EQ(b.instance()->IsCiEnabled(), 1);
        b.rig().Destroy();
        EXPECT_EQ(b.card().refCount(), 1) << "the blocked worker still holds the instance";
        release.open();
        b.Settle();
        // Told to stop, the worker called the host no more.
        for (const HostCall& call : b.host().calls()) {
            if (call.threadId != tester) {
                EXPECT_LE(call.sequence, blocked.load()) << testkit::entryName(call.entry);
            }
        }
    } else {
        const size_t starts = b.host().count(HostEntry::StartSectionFilter);
        const size_t menus = b.host().count(HostEntry::OnMmiMenu);
        const ServiceRecord other = Tuned().pmtPid(0x0B0).build();
        b.instance()->SetService(&other, 1);
        release.open();
        ASSERT_TRUE(b.host().waitForCall(HostEntry::StartSectionFilter, starts + 1));
        EXPECT_EQ(b.host().last(HostEntry::StartSectionFilter)->pid, 0x0B0u);
        if (c.entry != HostEntry::StartSectionFilter && c.entry != HostEntry::StopSectionFilter) {
            EXPECT_TRUE(b.host().waitForCall(HostEntry::OnMmiMenu, menus + 1)) << "polls go on";
        }
        b.Stop();
        ExpectEveryRequestStopped(b.host());
    }
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(Entries, BlockingHost,
                         ::testing::Combine(::testing::ValuesIn(kBlockCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<BlockParam>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_DestroyedWhileBlocked"
                                                             : "_WorkPostedMeanwhile");
                         });

// --- Hosts that call back into the plug-in from a notification ---

TEST(HostCallsBack, SectionFromInsideStartSectionFilterReachesTheCam) {
    Bench b(true);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({71});
    IBdaExtInterface* instance = b.instance();
    std::atomic<DWORD> deliveredOn{0};
    b.host().setHook(HostEntry::StartSectionFilter, [&, instance](const HostCall&) {
        deliveredOn.store(GetCurrentThreadId());
        Deliver(instance, kSection);  // before the request's id is known
    });
    const ServiceRecord service = Tuned().build();
    instance->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 1));
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, 1));
    ASSERT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), 1u);
    const RecordedCommand sent = *b.card().last(QORLIX_IOCTL_CI_SEND_PMT);
    EXPECT_EQ(sent.input, kCaPmt);
    EXPECT_EQ(sent.threadId, deliveredOn.load());
    const HostCall stop = *b.host().last(HostEntry::StopSectionFilter);
    EXPECT_EQ(stop.requestId, 71);
    EXPECT_GT(stop.sequence, sent.sequence);
    b.Stop();
    EXPECT_EQ(b.host().count(HostEntry::StopSectionFilter), 1u);
    b.Finish();
}

// The host changes the service from inside StartSectionFilter, before the
// worker knows the id of the request it is starting: both requests must be
// stopped in the end.
TEST(HostCallsBack, ServiceChangedFromInsideStartSectionFilterLeavesNoRequestRunning) {
    Bench b(true);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({74, 75});
    IBdaExtInterface* instance = b.instance();
    const ServiceRecord other = Tuned().pmtPid(0x0B0).build();
    std::atomic<int> taken{0};
    b.host().setHook(HostEntry::StartSectionFilter, [&, instance](const HostCall&) {
        if (taken.exchange(1) == 0) instance->SetService(&other, 1);
    });
    const ServiceRecord service = Tuned().build();
    instance->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 1));
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 2));
    EXPECT_EQ(b.host().last(HostEntry::StartSectionFilter)->pid, 0x0B0u);
    b.Stop();
    ExpectEveryRequestStopped(b.host());
    b.Finish();
}

TEST(HostCallsBack, SectionFromInsideStopSectionFilterIsDropped) {
    Bench b(true);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({72, 73});
    IBdaExtInterface* instance = b.instance();
    Bytes newer = kSection;
    newer[5] = 0xC9;  // version 4
    testkit::updateCrc(newer);
    std::atomic<int> redelivered{0};
    testkit::TkGate hookDone;  // the call is recorded before its hook runs
    b.host().setHook(HostEntry::StopSectionFilter, [&, instance](const HostCall&) {
        if (redelivered.exchange(1) != 0) return;
        Deliver(instance, newer);
        hookDone.open();
    });
    const ServiceRecord service = Tuned().build();
    instance->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 1));
    Deliver(instance, kSection);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, 1));
    ASSERT_TRUE(hookDone.wait(kWaitMs)) << "the section was not delivered from inside the stop";
#ifndef _WIN32
    ASSERT_TRUE(b.Step());
#endif
    EXPECT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), 1u) << "a section after the send went out";
    // Only a new selection takes the newer version.
    instance->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 2));
    Deliver(instance, newer);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, 2));
    ASSERT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), 2u);
    EXPECT_EQ(b.card().lastCaPmt()[3], 0xC9);
    b.Finish();
}

// The worker's MMI traffic while the host answers, closes or reopens from
// inside a notification: a poll begun is finished, nothing deadlocks.
class MmiCallback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(b.StartCi());
        instance = b.instance();
    }
    // The hook's action, once, on the worker; done opens when it returned.
    void OnFirst(HostEntry entry, std::function<int()> action) {
        const DWORD tester = b.tester();
        b.host().setHook(entry, [this, tester, action](const HostCall& call) {
            if (call.threadId == tester || taken.exchange(1) != 0) return;
            first = call;
            result.store(action());
            done.open();
        });
    }
    // Opens the MMI and lets the wake and the polls run up to the action.
    void OpenAndPollUntilDone(HostEntry entry) {
        ASSERT_EQ(instance->OpenMmi(0), 1);
        ASSERT_TRUE(b.CyclesForCall(entry, 1, 1 + kPolls));
        ASSERT_TRUE(done.wait(kWaitMs));
    }
    std::string LastMenuTitle() {
        const MmiMenuMsg menu = b.host().last(HostEntry::OnMmiMenu)->menu();
        return testkit::utf16ToUtf8(menu.Title, kHostTextChars);
    }

    testkit::TkGate done;
    std::atomic<int> taken{0};
    std::atomic<int> result{-1};
    HostCall first;  // written by the hook before done opens
    Bench b{true};
    IBdaExtInterface* instance = nullptr;
};

TEST_F(MmiCallback, AnswerFromInsideOnMmiMenuMovesTheModule) {
    OnFirst(HostEntry::OnMmiMenu, [this] { return instance->AnswerMmi(0, 1, nullptr); });
    ASSERT_NO_FATAL_FAILURE(OpenAndPollUntilDone(HostEntry::OnMmiMenu));
    EXPECT_EQ(result.load(), 1);
    const auto answers = b.card().cam().answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].choice, 1);
    EXPECT_EQ(answers[0].to, "subscriptions");
    EXPECT_EQ(b.card().last(QORLIX_IOCTL_CI_ANSWER)->threadId, first.threadId);
    // The next poll shows where the answer led.
    ASSERT_TRUE(b.CyclesForCall(HostEntry::OnMmiMenu, 2, kPolls));
    EXPECT_EQ(LastMenuTitle(), "Subscription status");
    b.Finish();
}

TEST_F(MmiCallback, EnquiryAnswerFromInsideOnMmiEnquiryIsTaken) {
    testkit::CamScript script = testkit::CamModel::defaultScript();
    script.start = "pin";
    b.card().cam().setScript(script);
    const WString pin = testkit::utf8ToUtf16("1234");
    OnFirst(HostEntry::OnMmiEnquiry,
            [this, pin] { return instance->AnswerMmi(0, -1, pin.c_str()); });
    ASSERT_NO_FATAL_FAILURE(OpenAndPollUntilDone(HostEntry::OnMmiEnquiry));
    EXPECT_EQ(result.load(), 1);
    const auto answers = b.card().cam().answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].text, "1234");
    EXPECT_TRUE(answers[0].accepted);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::OnMmiMenu, 2, kPolls));
    EXPECT_EQ(LastMenuTitle(), "PIN accepted");
    b.Finish();
}

TEST_F(MmiCallback, CloseFromInsideOnMmiMenuEndsThePolling) {
    OnFirst(HostEntry::OnMmiMenu, [this] { return instance->CloseMmi(0); });
    ASSERT_NO_FATAL_FAILURE(OpenAndPollUntilDone(HostEntry::OnMmiMenu));
    EXPECT_EQ(result.load(), 1);
    ASSERT_EQ(b.card().count(QORLIX_IOCTL_CI_CLOSE_MMI), 1u);
    EXPECT_EQ(b.card().last(QORLIX_IOCTL_CI_CLOSE_MMI)->threadId, first.threadId);
#ifndef _WIN32
    const size_t reads = b.WorkerCommands(QORLIX_IOCTL_CI_GET_STATE);
    ASSERT_TRUE(b.Polls(kPolls));
    EXPECT_EQ(b.WorkerCommands(QORLIX_IOCTL_CI_GET_STATE), reads) << "a poll after the close";
#endif
    b.Stop();
    EXPECT_EQ(b.host().count(HostEntry::OnMmiMenu), 1u);
    b.Finish();
}

TEST_F(MmiCallback, ReopenFromInsideOnMmiMenuReportsAndPollsOn) {
    OnFirst(HostEntry::OnMmiMenu, [this] { return instance->OpenMmi(0); });
    ASSERT_NO_FATAL_FAILURE(OpenAndPollUntilDone(HostEntry::OnMmiMenu));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(b.card().cam().initCount(), 2);
    // Its two status reports came on the worker, from inside the menu call:
    // nothing else of the worker's can come between.
    std::vector<int32_t> slots;
    for (const HostCall& call : b.host().calls(HostEntry::OnCiStatus)) {
        if (call.threadId == first.threadId && call.sequence > first.sequence && slots.size() < 2) {
            slots.push_back(call.status().Slot);
        }
    }
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 1}));
    // Its wake, then the polls, go on.
    ASSERT_TRUE(b.CyclesForCall(HostEntry::OnMmiMenu, 2, 1 + kPolls));
    b.Finish();
}

TEST(HostCallsBack, DisablingFromInsideOnMmiMenuEndsThatWorker) {
    Bench b(false);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    IBdaExtInterface* instance = b.instance();
    testkit::TkGate done;
    std::atomic<int> taken{0};
    std::atomic<int> disabled{-1};
    std::atomic<int> enabledAfter{-1};
    std::atomic<DWORD> firstWorker{0};
    b.host().setHook(HostEntry::OnMmiMenu, [&, instance](const HostCall& call) {
        if (taken.exchange(1) != 0) return;
        firstWorker.store(call.threadId);
        disabled.store(instance->EnableCi(0));
        enabledAfter.store(instance->IsCiEnabled());
        done.open();
    });
    ASSERT_EQ(instance->OpenMmi(0), 1);
    ASSERT_TRUE(done.wait(kWaitMs));
    EXPECT_EQ(disabled.load(), 1);
    EXPECT_EQ(enabledAfter.load(), 0);
    // That worker ends on its own; enabling again then starts a new one.
    bool enabled = false;
    for (int i = 0; i < 100 && !enabled; ++i) {
        EXPECT_EQ(instance->EnableCi(1), 1);
        enabled = instance->IsCiEnabled() != 0;
    }
    ASSERT_TRUE(enabled);
    const ServiceRecord service = Tuned().build();
    instance->SetService(&service, 1);
    ASSERT_TRUE(b.host().waitForCall(HostEntry::StartSectionFilter));
    EXPECT_NE(b.host().last(HostEntry::StartSectionFilter)->threadId, firstWorker.load());
    b.Finish();
}

TEST(HostCallsBack, DestroyingFromInsideOnMmiMenuLetsTheWorkerFinishTheTeardown) {
    Bench b(false);
    b.card().setMmiObject(EnquiryObject());
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    IBdaExtInterface* instance = b.instance();
    testkit::TkGate done;
    std::atomic<int> taken{0};
    PluginRig& rig = b.rig();
    b.host().setHook(HostEntry::OnMmiMenu, [&, instance](const HostCall&) {
        if (taken.exchange(1) != 0) return;
        rig.library.destroy(instance);
        rig.host.markDestroyed();  // from here on, any call is a violation
        done.open();
    });
    ASSERT_EQ(instance->OpenMmi(0), 1);
    ASSERT_TRUE(done.wait(kWaitMs));
    rig.instance = nullptr;  // already destroyed
    b.Settle();
    // The enquiry that would have followed the menu never went out.
    EXPECT_EQ(b.host().count(HostEntry::OnMmiEnquiry), 0u);
    b.Finish();
}

// --- A slow card: every command takes 300 ms ---

struct SlowCase {
    const char* name;
    uint32_t inFlight;  // the worker's command under way when the host destroys
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowCard : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowCard, DestroyedWhileTheWorkerWaitsOnTheCard) {
    const uint32_t inFlight = GetParam().inFlight;
    testkit::TkGate inside;
    std::atomic<bool> seen{false};
    Bench b(false);
    b.card().setMmiObject(MenuObject());
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    for (uint32_t code : kAllCommands) b.card().setDelay(code, kSlowCommandMs);
    const DWORD tester = b.tester();
    b.card().setHook([&, tester, inFlight](const RecordedCommand& c) {
        if (c.code == inFlight && c.threadId != tester && !seen.exchange(true)) inside.open();
    });
    if (inFlight == QORLIX_IOCTL_CI_SEND_PMT) {
        b.host().queueRequestIds({81});
        const ServiceRecord service = Tuned().build();
        b.instance()->SetService(&service, 1);
        ASSERT_TRUE(b.host().waitForCall(HostEntry::StartSectionFilter));
        Deliver(b.instance(), kSection);
    } else {
        ASSERT_EQ(b.instance()->OpenMmi(0), 1);
        const auto statuses = b.TesterCalls(HostEntry::OnCiStatus);
        ASSERT_EQ(statuses.size(), 2u);
        const int32_t slot0 = statuses[0].status().Status;
        EXPECT_EQ(slot0, 2);
    }
    ASSERT_TRUE(inside.wait(kWaitMs));
    // The card holds only the thread that sent the command.
    EXPECT_EQ(b.instance()->SetLnbPower(1), 1);
    b.rig().Destroy();
    b.Settle();
    for (const RecordedCommand& c : b.card().commands()) {
        EXPECT_TRUE(c.completed) << c.name();
    }
    if (inFlight == QORLIX_IOCTL_CI_SEND_PMT) {
        EXPECT_EQ(b.card().lastCaPmt(), kCaPmt);
        ExpectEveryRequestStopped(b.host());
    }
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(InFlight, SlowCard,
                         ::testing::Values(SlowCase{"StateRead", QORLIX_IOCTL_CI_GET_STATE},
                                           SlowCase{"ObjectRead", QORLIX_IOCTL_CI_GET_MMI},
                                           SlowCase{"CaPmtSend", QORLIX_IOCTL_CI_SEND_PMT}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                             return info.param.name;
                         });

// --- Thousands of lifecycles across threads ---

struct Lane {
    testkit::SimCard card;
    testkit::SimFilter filter;
    // Kept until the end: a late call to a destroyed instance's host is
    // recorded there as a violation, not made to freed memory.
    std::deque<std::unique_ptr<testkit::RecordingHost>> hosts;
    Strings failures;  // gtest's assertions are not safe off the main thread on Windows
};

TEST(Lifecycle, ThousandsOfInstancesAcrossThreadsLeaveNothingBehind) {
#ifndef _WIN32
    const long baseline = ZuviLiveKernelObjects();
#endif
    testkit::PluginLibrary library;
    ASSERT_TRUE(library.loaded()) << library.error();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < kLifecycleThreads; ++t) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->filter.addPin(testkit::inputPin(&lanes.back()->card));
    }
    {
        std::vector<std::unique_ptr<testkit::TkThread>> threads;
        for (int t = 0; t < kLifecycleThreads; ++t) {
            threads.push_back(std::make_unique<testkit::TkThread>([&, t] {
                Lane& lane = *lanes[static_cast<size_t>(t)];
                const ServiceRecord service =
                    Tuned().pmtPid(static_cast<uint16_t>(0x100 + t)).build();
                auto fail = [&](int round, const std::string& what) {
                    lane.failures.push_back("round " + std::to_string(round) + ": " + what);
                };
                for (int round = 0; round < kLifecycleRounds; ++round) {
                    lane.hosts.push_back(std::make_unique<testkit::RecordingHost>());
                    testkit::RecordingHost& host = *lane.hosts.back();
                    IBdaExtInterface* instance = library.create(&host, 0, &lane.filter);
                    if (instance == nullptr) {
                        fail(round, "no instance");
                        return;
                    }
                    if (instance->EnableCi(1) != 1 || instance->IsCiEnabled() != 1) {
                        fail(round, "CI not enabled");
                    }
                    instance->SetService(&service, 1);
                    // Vary where the worker is when the instance goes.
                    if (round % 4 == 1 && !host.waitForCall(HostEntry::StartSectionFilter)) {
                        fail(round, "no section request");
                    }
                    if (round % 4 == 2) Deliver(instance, kSection);
                    if (instance->OpenMmi(0) != 1) fail(round, "OpenMmi refused");
                    if (round % 97 == 3 && !host.waitForCall(HostEntry::OnMmiMenu)) {
                        fail(round, "no poll");
                    }
                    library.destroy(instance);
                    host.markDestroyed();
                    host.clearCalls();
                    if (round % 32 == 0) lane.card.clearCommands();
                }
            }));
        }
    }
#ifndef _WIN32
    // Workers that outlived their stop wait end on their own.
    EXPECT_TRUE(testkit::kernelObjectsBackTo(baseline, 20000))
        << "kernel objects " << ZuviLiveKernelObjects() << ", before " << baseline;
#endif
    for (size_t t = 0; t < lanes.size(); ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        Lane& lane = *lanes[t];
        for (int i = 0; i < 2000 && lane.card.refCount() != 0; ++i) testkit::tkSleep(5);
        EXPECT_EQ(lane.card.refCount(), 0);
        EXPECT_EQ(lane.filter.outstandingReferences(), "");
        EXPECT_EQ(lane.hosts.size(), static_cast<size_t>(kLifecycleRounds));
        for (const std::string& f : lane.failures) {
            ADD_FAILURE() << f;
        }
        for (const std::string& v : lane.card.violations()) {
            ADD_FAILURE() << "card: " << v;
        }
        for (const auto& host : lane.hosts) {
            for (const std::string& v : host->violations()) {
                ADD_FAILURE() << "host: " << v;
            }
        }
    }
}

// --- Hostile MMI objects ---

struct HostileObject {
    const char* name;
    MmiObject object;
    std::string title;  // UTF-8 title of every menu; unused when no menu is due
    int32_t count;
};

void PrintTo(const HostileObject& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

std::vector<HostileObject> HostileObjects() {
    const std::string as(255, 'A');
    return {
        {"MenuOfFullFields", testkit::filledMmiObject('A', kMmiTypeMenu, 9), as, 9},
        {"ListOfFullFieldsOfEuroSigns", testkit::filledMmiObject(0x80, kMmiTypeList, 9),
         Repeat("€", 255), 9},
        {"EnquiryOfFullFields", testkit::filledMmiObject('A', kMmiTypeEnquiry, 9), as, 1},
        {"ClosedOfFullFields", testkit::filledMmiObject('A', kMmiTypeClosed, 9), "Menu closed!", 0},
        {"ItemCountIntMin", testkit::filledMmiObject('A', kMmiTypeMenu, INT_MIN), as, 0},
        {"ItemCountMinus1", testkit::filledMmiObject('A', kMmiTypeList, -1), as, 0},
        {"ItemCount0", testkit::filledMmiObject('A', kMmiTypeMenu, 0), as, 0},
        {"ItemCount9", testkit::filledMmiObject('A', kMmiTypeList, 9), as, 9},
        {"ItemCount10", testkit::filledMmiObject('A', kMmiTypeMenu, 10), as, 9},
        {"ItemCountIntMax", testkit::filledMmiObject('A', kMmiTypeList, INT_MAX), as, 9},
        {"Type4", testkit::filledMmiObject('A', 4, 9), "", 0},
        {"Type7FFFFFFF", testkit::filledMmiObject('A', 0x7FFFFFFFu, 9), "", 0},
        {"TypeFFFFFFFF", testkit::filledMmiObject('A', 0xFFFFFFFFu, 9), "", 0},
    };
}

class HostileMmiObject : public ::testing::TestWithParam<HostileObject> {};

TEST_P(HostileMmiObject, HostGetsBoundedTextsAndCounts) {
    const HostileObject& c = GetParam();
    Bench b(true);
    b.card().setMmiObject(c.object);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    ASSERT_EQ(b.instance()->OpenMmi(0), 1);
    ASSERT_TRUE(b.Step());
    ASSERT_TRUE(b.Polls(kPolls));
    b.Stop();
    CheckMmiTraffic(b.Trace(false), c.object, false);

    const size_t statuses = b.WorkerCalls(HostEntry::OnCiStatus);
    EXPECT_GE(statuses, 1u);
#ifndef _WIN32
    EXPECT_EQ(statuses, static_cast<size_t>(kPolls));
#endif
    const auto menus = b.host().calls(HostEntry::OnMmiMenu);
    if (c.object.Type > kMmiTypeEnquiry) {
        EXPECT_TRUE(menus.empty()) << "only the status report for an unknown type";
        EXPECT_EQ(b.host().count(HostEntry::OnMmiEnquiry), 0u);
    } else {
        EXPECT_GE(menus.size(), 1u);
    }
    for (const HostCall& call : menus) {
        const MmiMenuMsg menu = call.menu();
        const int32_t count = menu.Count;
        EXPECT_EQ(count, c.count);
        EXPECT_LE(count, kMmiDeviceItems);
        EXPECT_EQ(testkit::utf16ToUtf8(menu.Title, kHostTextChars), c.title);
        // Every host text ends inside its field.
        EXPECT_EQ(menu.Title[kHostTextChars - 1], 0);
        EXPECT_EQ(menu.Subtitle[kHostTextChars - 1], 0);
        EXPECT_EQ(menu.BottomText[kHostTextChars - 1], 0);
        for (int i = 0; i < kMmiMenuItems; ++i) {
            EXPECT_EQ(menu.Items[i][kHostTextChars - 1], 0);
        }
    }
    for (const HostCall& call : b.host().calls(HostEntry::OnCiStatus)) {
        EXPECT_EQ(call.status().Text[kHostTextChars - 1], 0);
    }
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(Objects, HostileMmiObject, ::testing::ValuesIn(HostileObjects()),
                         [](const ::testing::TestParamInfo<HostileObject>& info) {
                             return info.param.name;
                         });

// --- Hostile sections through OnSection ---

struct SectionCase {
    std::string name;
    Bytes section;
    int32_t length;
    Bytes object;  // what the CAM is to get; empty: the section is refused
};

void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

Bytes Edited(std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    Bytes section = kSection;
    for (const auto& edit : edits) section[edit.first] = edit.second;
    return section;
}

// A section of exactly total bytes: program 18 with its CA descriptor,
// streams that are never taken, and last the taken PID 0x101.
Bytes BigSection(size_t total) {
    testkit::PmtBuilder builder;
    builder.programNumber(kProgram).version(3).programDescriptor(
        testkit::caDescriptor(0x1234, 0x200));
    const size_t filler = total - 12 - 6 - 11 - 4;  // header, program CA, taken entry, CRC
    const size_t padding = (filler - 7) % 5;
    for (size_t i = 0; i < (filler - 7 - padding) / 5; ++i) {
        builder.stream(0x06, static_cast<uint16_t>(0x200 + i));
    }
    builder.stream(0x05, 0x1F00, {testkit::descriptor(0x80, Bytes(padding, 0x55))});
    builder.stream(0x02, 0x101, {testkit::caDescriptor(0x1234, 0x201)});
    return builder.build();
}

Bytes BigObject(const Bytes& section) {
    Bytes object = {0x03, section[3], section[4], section[5], 0x00, 0x07, 0x01};
    const Bytes programCa = testkit::caDescriptor(0x1234, 0x200);
    object.insert(object.end(), programCa.begin(), programCa.end());
    const Bytes part = {0x02, 0xE1, 0x01, 0x00, 0x07, 0x01};
    object.insert(object.end(), part.begin(), part.end());
    const Bytes streamCa = testkit::caDescriptor(0x1234, 0x201);
    object.insert(object.end(), streamCa.begin(), streamCa.end());
    return object;
}

std::vector<SectionCase> SectionCases() {
    std::vector<SectionCase> cases;
    cases.push_back({"LengthIntMin", {}, INT_MIN, {}});
    cases.push_back({"LengthMinus1", {}, -1, {}});
    // Cut short at every length: taken only where the cut falls where the
    // CRC could begin (after the program part or after a whole entry).
    for (size_t n = 0; n < kSection.size(); ++n) {
        Bytes object;
        if (n == 22) object = Prefix(kCaPmt, 13);
        if (n == 33) object = Prefix(kCaPmt, 25);
        if (n == 44) object = kCaPmt;
        cases.push_back(
            {"CutTo" + std::to_string(n), Prefix(kSection, n), static_cast<int32_t>(n), object});
    }
    auto whole = [&cases](const char* name, Bytes section, Bytes object) {
        const auto length = static_cast<int32_t>(section.size());
        cases.push_back({name, std::move(section), length, std::move(object)});
    };
    whole("SectionLengthMax", Edited({{1, 0xBF}, {2, 0xFF}}), kCaPmt);  // never read
    whole("SectionLengthZero", Edited({{1, 0xB0}, {2, 0x00}}), kCaPmt);
    whole("CorruptCrc", Edited({{48, 0xB3}}), kCaPmt);  // never read
    whole("ForeignProgram", Edited({{4, 0x13}}), {});
    whole("ProgramInfoLengthMax", Edited({{10, 0xFF}, {11, 0xFF}}), {});
    whole("ProgramInfoLengthPastTheCrc", Edited({{11, 34}}), {});
    whole("ProgramInfoLengthOverTheStreams", Edited({{11, 33}}), {});
    whole("ProgramDescriptorLengthMax", Edited({{13, 0xFF}}), {});
    whole("ProgramDescriptorLengthOneOver", Edited({{13, 0x05}}), {});
    whole("FirstEsInfoLengthMax", Edited({{21, 0xFF}, {22, 0xFF}}), {});
    whole("TakenCaDescriptorPastItsLoop", Edited({{24, 0x05}}), {});
    whole("TakenOtherDescriptorPastItsLoop", Edited({{35, 0x05}}), {});
    whole("LastEsInfoLengthIntoTheCrc", Edited({{44, 0x01}}), {});
    const Bytes big1024 = BigSection(1024);
    whole("Whole1024Bytes", big1024, BigObject(big1024));
    const Bytes big4096 = BigSection(4096);
    whole("Whole4096Bytes", big4096, BigObject(big4096));
    Bytes intoCrc = big4096;
    intoCrc[intoCrc.size() - 4 - 11 + 4] = 0x07;  // the taken entry's ES_info_length
    whole("Whole4096BytesLastEntryIntoTheCrc", intoCrc, {});
    Bytes brokenFiller = big4096;
    brokenFiller[12 + 6 + 3] = 0xFF;  // the first, untaken entry's ES_info_length
    brokenFiller[12 + 6 + 4] = 0xFF;
    whole("Whole4096BytesUntakenEntryPastTheEnd", brokenFiller, {});
    return cases;
}

class HostileSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(HostileSection, RefusedOrBuiltWithoutOverReadingAndAGoodOneStillWorks) {
    const SectionCase& c = GetParam();
    if (c.name.rfind("Whole", 0) == 0 && c.name.find("1024") != std::string::npos) {
        ASSERT_EQ(c.section.size(), 1024u);
    } else if (c.name.rfind("Whole", 0) == 0 && c.name.find("4096") != std::string::npos) {
        ASSERT_EQ(c.section.size(), 4096u);
    }
    Bench b(true);
    ASSERT_NO_FATAL_FAILURE(b.StartCi());
    b.host().queueRequestIds({51, 52});
    const ServiceRecord service = Tuned().build();
    b.instance()->SetService(&service, 1);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, 1));
    {
        // Exactly the section's bytes on the heap: a read past them is the
        // sanitizer's to catch.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.section.size()]);
        if (!c.section.empty()) std::memcpy(exact.get(), c.section.data(), c.section.size());
        b.instance()->OnSection(exact.get(), c.length);
    }
    size_t requests = 1;
    if (!c.object.empty()) {
        ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, 1));
        ASSERT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), 1u);
        EXPECT_EQ(testkit::hexDump(b.card().lastCaPmt()), testkit::hexDump(c.object));
        // A taken section ends the intake: the good one needs a new selection.
        b.instance()->SetService(&service, 1);
        ASSERT_TRUE(b.CyclesForCall(HostEntry::StartSectionFilter, ++requests));
    } else {
        ASSERT_TRUE(b.Step());  // natively: a cycle in which a post would be served
        EXPECT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), 0u);
        EXPECT_EQ(b.host().count(HostEntry::StopSectionFilter), 0u) << "the request goes on";
    }
    Deliver(b.instance(), kSection);
    ASSERT_TRUE(b.CyclesForCall(HostEntry::StopSectionFilter, requests));
    // Had the hostile section been posted, its object would have gone instead.
    EXPECT_EQ(b.card().count(QORLIX_IOCTL_CI_SEND_PMT), requests);
    EXPECT_EQ(testkit::hexDump(b.card().lastCaPmt()), testkit::hexDump(kCaPmt));
    b.Finish();
}

INSTANTIATE_TEST_SUITE_P(Sections, HostileSection, ::testing::ValuesIn(SectionCases()),
                         [](const ::testing::TestParamInfo<SectionCase>& info) {
                             return info.param.name;
                         });

}  // namespace
