// The test kit checked on its own: what it records and serves must be
// right before any plug-in test can lean on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_records.h"
#include "sim/builders.h"
#include "sim/cam_model.h"
#include "sim/command_table.h"
#include "sim/plugin_loader.h"
#include "sim/recording_host.h"
#include "sim/sim_card.h"
#include "sim/sim_filter.h"
#include "sim/text.h"
#include "sim/tk_thread.h"
#include "testkit/mmi_records.h"
#include "testkit/service_record_builder.h"
#include "testkit/worker_stepper.h"

using namespace testkit;

namespace {

// The cast through uintptr_t zero-extends a 32-bit pointer into the block's 64-bit address fields.
// A null pointer becomes 0, which is how a block says that a buffer or count is absent.
uint64_t addressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A command block the way a driver client fills one, sent with the
// property-set arguments a caller is to use.
struct BlockCall {
    // Zeroed so that any field the constructor does not set has a known value.
    CommandBlock block{};
    uint8_t header[kKsPropertyHeaderSize] = {};

    // Stores addresses, not copies, so both buffers and the count must outlive send(). A command
    // without a buffer passes null and size 0; one without a count passes a null bytesReturned.
    BlockCall(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
              uint32_t* bytesReturned) {
        block.BlockGuid = kCommandBlockGuid;
        block.Code = code;
        block.InBuffer = addressOf(in);
        block.InSize = inSize;
        block.OutBuffer = addressOf(out);
        block.OutSize = outSize;
        block.BytesReturned = addressOf(bytesReturned);
    }

    // This is the well-formed shape of a call: property id 0, the header as instance data and the
    // block as property data. Tests that need another shape call card.Set themselves with one
    // argument changed.
    HRESULT send(SimCard& card) {
        return card.Set(kCorvantaPropertySet, 0, header, sizeof header, &block, sizeof block);
    }
};

// The count is dropped here but has to be supplied: the card rejects CI_GET_STATE when
// BytesReturned is 0.
HRESULT readInto(SimCard& card, uint32_t code, void* out, uint32_t size) {
    uint32_t count = 0;
    return BlockCall(code, nullptr, 0, out, size, &count).send(card);
}

// Drops the result code, so a caller judges by the contents. The 0x33 fill makes an unserved
// record recognisable: CamStatus then stays 0x33333333, which differs from the 0, 1 and 0x80 the
// tests expect of the module.
CiState readState(SimCard& card) {
    CiState state;
    std::memset(&state, 0x33, sizeof state);
    readInto(card, QORLIX_IOCTL_CI_GET_STATE, &state, sizeof state);
    return state;
}

// Choices count from 1; 0 leaves the screen, and from the main menu it closes the MMI. The record
// is cleared first so that the fields a menu answer does not use are not stack garbage.
MmiObject menuAnswer(int32_t choice) {
    MmiObject answer;
    std::memset(&answer, 0, sizeof answer);
    answer.Choice = static_cast<uint32_t>(choice);
    answer.Type = kMmiAnswerMenu;
    return answer;
}

// The text goes in without a terminator and its length travels in AnswerLength. The size is not
// checked here, so the text must fit AnswerText.
MmiObject enquiryAnswer(const std::string& text) {
    MmiObject answer;
    std::memset(&answer, 0, sizeof answer);
    std::memcpy(answer.AnswerText, text.data(), text.size());
    answer.AnswerLength = static_cast<uint32_t>(text.size());
    answer.Type = kMmiAnswerEnquiry;
    return answer;
}

TEST(SimCardTest, DecodesAndRecordsEachCommand) {
    SimCard card;

    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    // 0x77 is a marker. The card must log it as the value found on entry before it overwrites the
    // count with sizeof(DeviceInfo), and both are checked below.
    uint32_t count = 0x77;
    ASSERT_EQ(
        BlockCall(QORLIX_IOCTL_DEVICE_INFO_READ, nullptr, 0, &info, sizeof info, &count).send(card),
        S_OK);
    EXPECT_EQ(info.CiPresent, 1);
    EXPECT_EQ(count, sizeof(DeviceInfo));

    const uint8_t caPmt[] = {0x03, 0x00, 0x12, 0xC7, 0xF0, 0x00};
    ASSERT_EQ(
        BlockCall(QORLIX_IOCTL_CI_SEND_PMT, caPmt, sizeof caPmt, nullptr, 0, &count).send(card),
        S_OK);

    // Starts from the card's own block and changes one field, so the write can be checked twice:
    // Setting reads back as 0, and DeviceConfig in the recorded input still equals the value it
    // had.
    ConfigBlock config = card.configBlock();
    config.Setting = 0;
    // The count is null on purpose: CONFIG_WRITE is rejected when it carries one.
    ASSERT_EQ(BlockCall(QORLIX_IOCTL_CONFIG_WRITE, &config, sizeof config, nullptr, 0, nullptr)
                  .send(card),
              S_OK);
    EXPECT_EQ(card.configBlock().Setting, 0);

    MmiObject answer = menuAnswer(4);
    ASSERT_EQ(
        BlockCall(QORLIX_IOCTL_CI_ANSWER, nullptr, 0, &answer, sizeof answer, &count).send(card),
        S_OK);

    const std::vector<RecordedCommand> commands = card.commands();
    ASSERT_EQ(commands.size(), 4u);
    const RecordedCommand& read = commands[0];
    EXPECT_EQ(read.name(), "QORLIX_IOCTL_DEVICE_INFO_READ");
    EXPECT_TRUE(read.inBufferNull);
    EXPECT_EQ(read.inSize, 0u);
    EXPECT_FALSE(read.outBufferNull);
    EXPECT_EQ(read.outSize, sizeof(DeviceInfo));
    EXPECT_TRUE(read.bytesReturnedGiven);
    EXPECT_EQ(read.bytesReturnedOnEntry, 0x77u);
    // Set runs on the caller's thread, so the recorded id is this thread's.
    EXPECT_EQ(read.threadId, GetCurrentThreadId());
    EXPECT_TRUE(read.completed);

    const RecordedCommand& send = commands[1];
    EXPECT_EQ(send.code, QORLIX_IOCTL_CI_SEND_PMT);
    EXPECT_EQ(hexDump(send.input), "03 00 12 C7 F0 00");
    EXPECT_EQ(hexDump(card.lastCaPmt()), "03 00 12 C7 F0 00");
    EXPECT_TRUE(send.outBufferNull);

    EXPECT_FALSE(commands[2].bytesReturnedGiven);
    EXPECT_EQ(commands[2].inputAs<ConfigBlock>().DeviceConfig, config.DeviceConfig);

    // The answer travels in the output slot; the card reads it from there.
    EXPECT_TRUE(commands[3].inBufferNull);
    EXPECT_EQ(commands[3].outputOnEntryAs<MmiObject>().Choice, 4u);
    ASSERT_EQ(card.cam().answers().size(), 1u);
    EXPECT_EQ(card.cam().answers()[0].choice, 4);

    // Sequence numbers have to rise but need not be consecutive, hence the strict comparison with
    // the predecessor instead of a check for a difference of 1.
    for (size_t i = 1; i < commands.size(); ++i) {
        EXPECT_GT(commands[i].sequence, commands[i - 1].sequence);
    }
    EXPECT_TRUE(card.violations().empty());
}

struct MalformedCase {
    const char* what;
    // Gets references to the block and to the other arguments of Set, so a case can spoil exactly
    // one of them and leave the rest well formed.
    void (*spoil)(BlockCall& call, GUID& set, DWORD& id, DWORD& headerLength, DWORD& length);
};

// Every case starts from a well-formed CI_GET_STATE.
const MalformedCase kMalformed[] = {
    {"other property set", [](BlockCall&, GUID& set, DWORD&, DWORD&, DWORD&) { set.Data1 ^= 1; }},
    {"property id 1", [](BlockCall&, GUID&, DWORD& id, DWORD&, DWORD&) { id = 1; }},
    {"instance data 16", [](BlockCall&, GUID&, DWORD&, DWORD& header, DWORD&) { header = 16; }},
    {"data length 60", [](BlockCall&, GUID&, DWORD&, DWORD&, DWORD& length) { length = 60; }},
    {"block GUID",
     [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) { c.block.BlockGuid.Data4[7] = 0; }},
    {"unknown code",
     [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) { c.block.Code = 0xAA000324; }},
    {"no count", [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) { c.block.BytesReturned = 0; }},
    {"short output", [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) { c.block.OutSize = 40; }},
    {"no output", [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) { c.block.OutBuffer = 0; }},
    {"input given",
     [](BlockCall& c, GUID&, DWORD&, DWORD&, DWORD&) {
         // The input points at valid memory, so the one thing wrong is that there is input at all:
         // CI_GET_STATE takes none.
         c.block.InBuffer = c.block.OutBuffer;
         c.block.InSize = 4;
     }},
};

TEST(SimCardTest, MalformedCallsAreViolationsAndNotServed) {
    for (const MalformedCase& test : kMalformed) {
        SCOPED_TRACE(test.what);
        // A fresh card for each case, so the single violation counted below can only come from
        // this call.
        SimCard card;
        CiState state;
        std::memset(&state, 0x33, sizeof state);
        uint32_t count = 0;
        // The table spoils arguments that BlockCall::send fixes, such as the id and the lengths.
        // They are therefore held in locals and handed to Set directly.
        BlockCall call(QORLIX_IOCTL_CI_GET_STATE, nullptr, 0, &state, sizeof state, &count);
        GUID set = kCorvantaPropertySet;
        DWORD id = 0;
        DWORD headerLength = kKsPropertyHeaderSize;
        DWORD length = sizeof(CommandBlock);
        test.spoil(call, set, id, headerLength, length);

        EXPECT_TRUE(FAILED(card.Set(set, id, call.header, headerLength, &call.block, length)));
        EXPECT_EQ(card.violations().size(), 1u);
        EXPECT_EQ(state.CamStatus, 0x33333333u) << "served although malformed";
    }

    // Three more refusals gathered on one card: a CONFIG_WRITE that is correct except for its
    // count, then Get and QuerySupported, which are not implemented. Each adds one violation,
    // giving 3.
    SimCard card;
    BlockCall call(QORLIX_IOCTL_CONFIG_WRITE, nullptr, 0, nullptr, 0, nullptr);
    ConfigBlock config{};
    call.block.InBuffer = addressOf(&config);
    call.block.InSize = sizeof config;
    uint32_t count = 0;
    call.block.BytesReturned = addressOf(&count);
    EXPECT_TRUE(FAILED(call.send(card))) << "CONFIG_WRITE carries no count";
    EXPECT_EQ(card.Get(kCorvantaPropertySet, 0, nullptr, 0, nullptr, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(card.QuerySupported(kCorvantaPropertySet, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(card.violations().size(), 3u);
}

TEST(SimCardTest, InjectedResultsHitTheChosenCall) {
    SimCard card;
    const HRESULT failure = static_cast<HRESULT>(0x80070015);
    // The third argument picks one call by number, counted from 1 per command. Here the second
    // CI_GET_STATE fails while the first and third succeed. Without a number the result applies to
    // repeated calls, as the two CONFIG_READs below show.
    card.setResult(QORLIX_IOCTL_CI_GET_STATE, failure, 2);
    card.setResult(QORLIX_IOCTL_CI_GET_MMI, S_FALSE);
    card.setResult(QORLIX_IOCTL_CONFIG_READ, failure);

    std::vector<HRESULT> results;
    std::vector<uint32_t> states;
    // The record is refilled before each call, so a value left over from the previous round cannot
    // pass for an answer. The failed second round leaves 0x33333333.
    for (int i = 0; i < 3; ++i) {
        CiState state;
        std::memset(&state, 0x33, sizeof state);
        results.push_back(readInto(card, QORLIX_IOCTL_CI_GET_STATE, &state, sizeof state));
        states.push_back(state.CamStatus);
    }
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, failure, S_OK}));
    EXPECT_EQ(states, (std::vector<uint32_t>{1, 0x33333333u, 1})) << "a failure writes nothing";
    EXPECT_EQ(card.commands(QORLIX_IOCTL_CI_GET_STATE)[1].result, failure);

    // Opens the main menu first; until then the module presents a closed object and the type check
    // below would not hold.
    card.cam().initMmi();
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    EXPECT_EQ(readInto(card, QORLIX_IOCTL_CI_GET_MMI, &object, sizeof object), S_FALSE);
    EXPECT_EQ(object.Type, kMmiTypeMenu) << "a success code still serves";

    ConfigBlock config;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(readInto(card, QORLIX_IOCTL_CONFIG_READ, &config, sizeof config), failure);
    }

    // With scribbling on, a failed call fills the output with 0xA5 instead of leaving it alone,
    // which exposes a caller that uses the record without looking at the result.
    card.setScribbleOnFailure(true);
    CiState state;
    // Cleared to 0 so that 0xA5A5A5A5 can only have been written by the card.
    std::memset(&state, 0, sizeof state);
    // The number counts from the card's creation, not from this line: the loop above made calls 1
    // to 3, so the next one is 4.
    card.setResult(QORLIX_IOCTL_CI_GET_STATE, failure, 4);
    EXPECT_EQ(readInto(card, QORLIX_IOCTL_CI_GET_STATE, &state, sizeof state), failure);
    EXPECT_EQ(state.CamStatus, 0xA5A5A5A5u);
    EXPECT_TRUE(card.violations().empty());
}

TEST(SimCardTest, SlowCommandsTakeTheirTime) {
    SimCard card;
    card.setDelay(QORLIX_IOCTL_CI_GET_STATE, 40);
    // A steady clock, so that an adjustment of the system time cannot upset the measurement. Only
    // the lower bound is checked, as the scheduler may add any amount on top of the 40 ms.
    const auto start = std::chrono::steady_clock::now();
    readState(card);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_TRUE(card.last(QORLIX_IOCTL_CI_GET_STATE)->completed);
}

TEST(SimCardTest, HookRunsInsideSetBeforeTheCardAnswers) {
    SimCard card;
    DWORD hookThread = 0;
    uint64_t hookSequence = 0;
    // The hook removes the module in the middle of the very command that asks for its state.
    // CamStatus then reads 0 where it would otherwise be 1, which proves that the card composes
    // its answer after the hook has returned.
    card.setHook([&](const RecordedCommand& command) {
        hookThread = GetCurrentThreadId();
        hookSequence = command.sequence;
        if (command.code == QORLIX_IOCTL_CI_GET_STATE) card.cam().remove();
    });
    EXPECT_EQ(readState(card).CamStatus, 0u);
    EXPECT_EQ(hookThread, GetCurrentThreadId());
    // The number the hook saw is the one in the log, so a command has its sequence before the hook
    // runs.
    EXPECT_EQ(hookSequence, card.last(QORLIX_IOCTL_CI_GET_STATE)->sequence);
}

// A clock that counts its readings and notes at each one whether the card
// has served the watched record yet.
struct CountingTimer final : SetTimer {
    // Must be set before the first reading, because now() dereferences it.
    const CiState* watched = nullptr;
    int64_t readings = 0;
    std::vector<bool> servedAt;
    std::vector<std::pair<int64_t, int64_t>> spans;

    int64_t now() override {
        // The test fills the record with 0x33, so CamStatus differs from 0x33333333 as soon as the
        // card has written it.
        servedAt.push_back(watched->CamStatus != 0x33333333u);
        // Readings run 1, 2, 3 and so on, so no two are equal and strict comparisons settle the
        // order without real time.
        return ++readings;
    }
    void timed(int64_t entered, int64_t left) override { spans.push_back({entered, left}); }
};

TEST(SimCardTest, TimerSpansEachSetCallWhole) {
    SimCard card;
    CiState state;
    std::memset(&state, 0x33, sizeof state);
    CountingTimer timer;
    timer.watched = &state;
    int64_t inHook = 0;
    // The hook takes a reading of its own to mark the middle of the call. The expected order is 1
    // on entry, 2 in the hook and 3 on leaving, with the record served between 2 and 3.
    card.setHook([&](const RecordedCommand&) { inHook = timer.now(); });
    card.setSetTimer(&timer);

    readInto(card, QORLIX_IOCTL_CI_GET_STATE, &state, sizeof state);
    ASSERT_EQ(timer.spans.size(), 1u);
    EXPECT_LT(timer.spans[0].first, inHook);
    EXPECT_LT(inHook, timer.spans[0].second);
    EXPECT_EQ(timer.servedAt, (std::vector<bool>{false, false, true}))
        << "entered before the card serves, left after";

    uint32_t count = 0;
    // The block itself is well formed; only the data length of 60 passed to Set below is wrong.
    BlockCall malformed(QORLIX_IOCTL_CI_GET_STATE, nullptr, 0, &state, sizeof state, &count);
    EXPECT_TRUE(FAILED(card.Set(kCorvantaPropertySet, 0, malformed.header, sizeof malformed.header,
                                &malformed.block, 60)));
    EXPECT_EQ(timer.spans.size(), 2u) << "a rejected call is the card's time too";

    // A null timer switches timing off: the next call is served but adds no span, so the number
    // stays at 2.
    card.setSetTimer(nullptr);
    readState(card);
    EXPECT_EQ(timer.spans.size(), 2u);
}

TEST(SimCardTest, WaitsForCommandsFromOtherThreads) {
    SimCard card;
    TkGate go;
    // Atomic because the sender thread writes it and this thread reads it.
    std::atomic<DWORD> senderThread{0};
    TkThread sender([&] {
        // Holds the sender back until the first wait has timed out; otherwise its command could
        // arrive within those 20 ms and the expected false would depend on timing.
        go.wait(kDefaultWaitMs);
        senderThread = GetCurrentThreadId();
        readState(card);
        readState(card);
    });
    EXPECT_FALSE(card.waitForCommand(QORLIX_IOCTL_CI_GET_STATE, 1, 20));
    go.open();
    // The number is a total for that command, not a number of further calls: it returns true once
    // two have been recorded, even if both came before the wait began.
    EXPECT_TRUE(card.waitForCommand(QORLIX_IOCTL_CI_GET_STATE, 2));
    sender.join();
    EXPECT_EQ(card.last(QORLIX_IOCTL_CI_GET_STATE)->threadId, senderThread.load());
    // Commands are counted by code, so the two CI_GET_STATE calls do not satisfy a wait for
    // CI_SEND_PMT.
    EXPECT_FALSE(card.waitForCommand(QORLIX_IOCTL_CI_SEND_PMT, 1, 20));
}

#ifndef _WIN32
// What a spinning stepper's observer saw, in order, on the waiting thread:
// H for Holding, R for Resuming, W for the wait having returned.
struct SequenceObserver final : testkit::WorkerStepperObserver {
    // Neither container is locked. The notes all come from the waiting thread, which the test
    // checks through the thread ids, and they are read after the worker's scope has closed.
    std::string seen;
    std::vector<DWORD> threads;
    void holding() override { note('H'); }
    void resuming() override { note('R'); }
    void note(char what) {
        seen += what;
        threads.push_back(GetCurrentThreadId());
    }
};

TEST(WorkerStepperTest, SpinningStepperReportsEachHeldWaitAndKeepsTheRealTick) {
    SequenceObserver observer;
    testkit::WorkerStepperOptions options;
    options.fakeTick = false;
    options.spin = true;
    options.observer = &observer;
    testkit::WorkerStepper stepper(12345, options);
    // With no thread waiting, step() gives up after its 50 ms and says so by returning false.
    EXPECT_FALSE(stepper.step(50)) << "no worker to hold";

    const DWORD tick = GetTickCount();
    tkSleep(30);
    // The bound lies 10 ms under the sleep to allow for a coarse tick. The unsigned subtraction
    // stays right even if the tick count wraps around in between.
    EXPECT_GE(GetTickCount() - tick, 20u) << "the real clock, not the stepper's";

    // Manual reset and initially not signalled: the first three waits can end only by timeout, and
    // once set the event stays set for the fourth.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::vector<DWORD> results;
    DWORD waiter = 0;
    {
        TkThread worker([&] {
            waiter = GetCurrentThreadId();
            for (int i = 0; i < 4; ++i) {
                results.push_back(WaitForSingleObject(event, testkit::WorkerStepper::kWorkerWait));
                observer.note('W');
            }
        });
        // Each step lets one held wait go as a timeout, which gives the observer H, R and then W
        // from the worker itself. Three steps make HRWHRWHRW.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(stepper.step());
        // The event is set before the release so that the fourth wait finds it signalled and
        // returns WAIT_OBJECT_0. That wait adds H and W without an R, which completes the expected
        // string.
        SetEvent(event);
        stepper.release();
    }
    CloseHandle(event);
    EXPECT_EQ(observer.seen, "HRWHRWHRWHW") << "a released wait resumes unreported";
    EXPECT_EQ(results,
              (std::vector<DWORD>{WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0}));
    for (const DWORD thread : observer.threads) EXPECT_EQ(thread, waiter);
}
#endif

TEST(CommandTableTest, NamesCommandsAndUnknownCodes) {
    EXPECT_EQ(commandName(0xAA000338), "QORLIX_IOCTL_CI_SEND_PMT");
    EXPECT_EQ(commandName(0xAA0001C4), "QORLIX_IOCTL_CONFIG_WRITE");
    EXPECT_EQ(commandName(0x12345678), "unknown command 0x12345678");
}

// What a host-side caller does with a filter: enumerate, ask, release.
IKsPropertySet* takeLastInputPropertySet(IBaseFilter& filter) {
    // The caller owns the reference it gets back. The result is null when the enumeration fails,
    // when there is no input pin, or when the last input pin has no property set.
    IEnumPins* pins = nullptr;
    if (filter.EnumPins(&pins) != S_OK || pins == nullptr) return nullptr;
    pins->Reset();
    IPin* kept = nullptr;
    IPin* pin = nullptr;
    // Next hands over a reference with each pin, so every pass through the loop must either
    // release the pin or keep it.
    while (pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
        PIN_DIRECTION direction;
        // A pin that cannot tell its direction is treated like an output pin: released and passed
        // over.
        if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_INPUT) {
            pin->Release();
            continue;
        }
        // A later input pin replaces an earlier one. Releasing the old one first leaves exactly
        // one pin reference to give back after the loop.
        if (kept != nullptr) kept->Release();
        kept = pin;
    }
    pins->Release();
    IKsPropertySet* set = nullptr;
    if (kept != nullptr) {
        // The property set comes with its own reference, so the pin can be released straight
        // after. The query has to come first, while the pin is still held.
        kept->QueryInterface(kIidKsPropertySet, reinterpret_cast<void**>(&set));
        kept->Release();
    }
    return set;
}

TEST(SimFilterTest, CountsEveryReference) {
    SimCard card;
    SimCard stray;
    SimFilter filter;
    // The order is the point. Pin 0 is kept at first, pin 1 replaces it, pin 2 is an output and
    // pin 3 fails its direction query, so the answer must be card. Returning stray would mean
    // taking the first input pin or ignoring the failure.
    filter.addPin(inputPin(&stray));
    filter.addPin(inputPin(&card));
    filter.addPin(outputPin());
    filter.addPin({PINDIR_INPUT, E_FAIL, &stray});

    IKsPropertySet* set = takeLastInputPropertySet(filter);
    EXPECT_EQ(set, static_cast<IKsPropertySet*>(&card));
    EXPECT_EQ(card.refCount(), 1);
    EXPECT_EQ(stray.refCount(), 0);
    EXPECT_EQ(filter.pin(3).queryDirectionCalls(), 1);
    // Empty although the property set is still held: this report covers pins and enumerators,
    // while the card keeps a count of its own.
    EXPECT_EQ(filter.outstandingReferences(), "");
    ASSERT_NE(set, nullptr);
    set->Release();
    EXPECT_EQ(card.refCount(), 0);

    // A leak and a double release both show, named.
    IEnumPins* pins = nullptr;
    // This is the filter's second enumerator, after the one used by the helper, hence "enumerator
    // 1" in the report. It is left unreleased until the report has been read.
    ASSERT_EQ(filter.EnumPins(&pins), S_OK);
    IPin* pin = nullptr;
    ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
    pin->Release();
    // One release too many: the first took pin 0 back to 0, this one takes it to -1.
    pin->Release();
    EXPECT_EQ(filter.outstandingReferences(),
              "pin 0: -1 reference(s) held, 1 release(s) too many\n"
              "enumerator 1: 1 reference(s) held\n");
    pins->Release();
}

TEST(SimFilterTest, PinsWithoutPropertySetAndFailingEnumeration) {
    SimFilter filter;
    SimPin& bare = filter.addPin(inputPin());
    // Starts as a non-null pointer so that the query's clearing of it on failure can be seen.
    void* object = &filter;
    EXPECT_EQ(bare.QueryInterface(kIidKsPropertySet, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(takeLastInputPropertySet(filter), nullptr);

    filter.setEnumPins(E_FAIL, false);
    // A real object to point at beforehand: if the failing EnumPins left the pointer untouched, it
    // would still hold this address and not null.
    SimEnumPins sentinel({});
    IEnumPins* pins = &sentinel;
    EXPECT_EQ(filter.EnumPins(&pins), E_FAIL);
    EXPECT_EQ(pins, nullptr);
    EXPECT_EQ(filter.outstandingReferences(), "");

    IEnumPins* empty = nullptr;
    SimFilter none;
    ASSERT_EQ(none.EnumPins(&empty), S_OK);
    // Pin and count start with values an empty enumerator cannot produce, so null and 0 must have
    // been written by Next. S_FALSE is the COM answer for fewer items than asked for.
    IPin* pin = &bare;
    ULONG fetched = 7;
    EXPECT_EQ(empty->Next(1, &pin, &fetched), S_FALSE);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(fetched, 0u);
    empty->Release();
    EXPECT_EQ(none.outstandingReferences(), "");
}

// The example section of the CA PMT builder's documentation, 49 bytes.
TEST(PmtBuilderTest, ReproducesAKnownSectionAndItsCrc) {
    // Some bytes to follow in the dump: the section length 2E is 46, the 49 bytes less the first
    // 3. Version 3 with the current flag gives C7, that is C0 + (3 << 1) + 1. PID 0x101 becomes E1
    // 01 because the three bits above it are set.
    const Bytes section = PmtBuilder()
                              .programNumber(18)
                              .version(3)
                              .pcrPid(0x101)
                              .programDescriptor(caDescriptor(0x1234, 0x200))
                              .stream(2, 0x101, {caDescriptor(0x1234, 0x201)})
                              .stream(4, 0x102, {descriptor(0x0A, {0x65, 0x6E, 0x67, 0x00})})
                              .stream(6, 0x103)
                              .build();
    EXPECT_EQ(hexDump(section),
              "02 B0 2E 00 12 C7 00 00 E1 01 F0 06 09 04 12 34 E2 00 02 E1 01 F0 06 09 04 12 34 "
              "E2 01 04 E1 02 F0 06 0A 04 65 6E 67 00 06 E1 03 F0 00 A0 43 5D 4C");
    EXPECT_EQ(crc32Mpeg2(section), 0u) << "a section with its CRC checks to zero";

    Bytes corrupted = section;
    // Byte 11 is the low byte of the program descriptor length, 06 in the dump above. The changed
    // value breaks the checksum until updateCrc rewrites it in place.
    corrupted[11] = 0x07;
    EXPECT_NE(crc32Mpeg2(corrupted), 0u);
    updateCrc(corrupted);
    EXPECT_EQ(crc32Mpeg2(corrupted), 0u);
    // The published check value of CRC-32/MPEG-2. It tests the function apart from the builder,
    // since a shared mistake would still let a built section check to zero.
    EXPECT_EQ(crc32Mpeg2(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x0376E6E7u);

    // 35 characters are 12 bytes in the dump (12 * 3 - 1), which stops just before the CRC. The
    // builder's defaults show too: program 1, version 0 and PCR PID 0x1FFF, while C0 has the
    // current flag off.
    EXPECT_EQ(hexDump(PmtBuilder().currentNext(false).sectionNumbers(1, 2).build()).substr(0, 35),
              "02 B0 0D 00 01 C0 01 02 FF FF F0 00");
    // Length 5 is four bytes of system id and PID plus one private byte.
    EXPECT_EQ(hexDump(caDescriptor(0x0B00, 0x1FFF, {0xAB})), "09 05 0B 00 FF FF AB");
}

TEST(RecordBuilderTest, ServiceAndSatCommandFields) {
    // The 0xEE fill marks what the builder leaves alone. Bytes 0 and 1925, checked at the end,
    // belong to no field set here and must still hold it.
    const ServiceRecord record = ServiceRecordBuilder()
                                     .fill(0xEE)
                                     .programNumber(0x1234)
                                     .pmtPid(0x0100)
                                     .primaryPid(0x0101)
                                     .trackPid(1, 0x0102)
                                     .trackPid(127, 0x0BAD)
                                     .selectedTrack(1)
                                     .cookie(cookiePattern(0x50))
                                     .build();
    // Read as raw bytes, so the field offsets and the little-endian order are tested and not
    // merely the struct against itself: 0x1234 has to appear as 34 12.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(hexDump(bytes + 4, 2), "34 12");
    EXPECT_EQ(hexDump(bytes + 338, 2), "01 01");
    EXPECT_EQ(hexDump(bytes + 344, 2), "00 01");
    // Track entries are 12 bytes apart: track 1 has its PID at 359 + 12 = 371 and track 127 at 359
    // + 127 * 12 = 1883, the offset checked next.
    EXPECT_EQ(hexDump(bytes + 359 + 12, 2), "02 01");
    EXPECT_EQ(hexDump(bytes + 1883, 2), "AD 0B");
    EXPECT_EQ(bytes[830], 1);
    // A cookie pattern counts up from its seed, so a shifted or partial copy shows.
    EXPECT_EQ(hexDump(bytes + 863, 3), "50 51 52");
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(bytes[1925], 0xEE);

    const SatCommand command = SatCommandBuilder()
                                   .fill(0xCC)
                                   .message({0xE0, 0x10, 0x38, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                                   .repeat(3, 100)
                                   .build();
    const auto* sat = reinterpret_cast<const uint8_t*>(&command);
    EXPECT_EQ(command.MessageLength, 14);
    EXPECT_EQ(hexDump(sat + 4, 12), "E0 10 38 F0 01 02 03 04 05 06 07 08");
    EXPECT_EQ(sat[0], 0xCC);
    EXPECT_EQ(sat[48], 0xCC);
    // 0 despite the 0xCC fill, so the builder sets Kind itself even when it is not asked to.
    EXPECT_EQ(command.Kind, 0);
    EXPECT_EQ(command.RepeatCount, 3);
    EXPECT_EQ(command.RepeatDelay, 100u);
}

class CamModelTest : public ::testing::Test {
protected:
    MmiObject screen() { return cam.currentObject(); }
    void answer(const MmiObject& record) { cam.answer(record); }

    // The test framework builds a new fixture for each test, so every script starts with the MMI
    // closed and an empty answer log.
    CamModel cam;
};

TEST_F(CamModelTest, WalksTheDefaultScript) {
    EXPECT_EQ(screen().Type, kMmiTypeClosed) << "closed until the MMI is opened";
    cam.initMmi();
    MmiObject main = screen();
    EXPECT_EQ(main.Type, kMmiTypeMenu);
    EXPECT_STREQ(main.Title, "Main menu");
    EXPECT_EQ(windows1252ToUtf8(main.Subtitle), "Smart card inserted — carte présente");
    // Texts in the record are Windows-1252, where the dash is the single byte 0x97. A UTF-8 string
    // copied in unconverted would fail here.
    EXPECT_NE(std::string(main.Subtitle).find("\x97"), std::string::npos) << "ANSI bytes";
    EXPECT_EQ(main.ItemCount, 4);
    EXPECT_EQ(windows1252ToUtf8(main.Items[3]), "Über dieses Modul");
    // Reading a screen does not use it up; it stays until an answer moves the module on.
    EXPECT_EQ(screen().Type, kMmiTypeMenu) << "the module keeps presenting its screen";

    answer(menuAnswer(1));
    const MmiObject list = screen();
    EXPECT_EQ(list.Type, kMmiTypeList);
    EXPECT_EQ(list.ItemCount, 3);
    // Compared without conversion: 0x80 is the euro sign in Windows-1252.
    EXPECT_EQ(std::string(list.BottomText), "Renewal: 9,99 \x80 a month");
    answer(menuAnswer(2));  // any choice leaves a list
    EXPECT_EQ(cam.currentScreen(), "main");

    answer(menuAnswer(9));
    EXPECT_EQ(cam.currentScreen(), "main") << "no ninth item";

    answer(menuAnswer(3));
    const MmiObject pin = screen();
    EXPECT_EQ(pin.Type, kMmiTypeEnquiry);
    EXPECT_EQ(pin.BlindAnswer, 1u);
    EXPECT_EQ(pin.AnswerLength, 4u);
    EXPECT_STREQ(pin.Prompt, "Enter your 4-digit PIN");
    answer(enquiryAnswer("0000"));
    EXPECT_EQ(cam.currentScreen(), "pin_rejected");
    // Leaving the rejection screen leads back to the PIN enquiry and not to the main menu, so the
    // next answer can be another PIN straight away.
    answer(menuAnswer(0));
    answer(enquiryAnswer("1234"));
    EXPECT_EQ(cam.currentScreen(), "pin_accepted");
    answer(menuAnswer(0));
    answer(menuAnswer(2));
    EXPECT_EQ(cam.currentScreen(), "parental");
    answer(menuAnswer(0));
    answer(menuAnswer(0));
    EXPECT_EQ(screen().Type, kMmiTypeClosed);
    // Nothing is open any more, so this answer changes nothing, yet it is logged as refused: the
    // last entry of the path, "closed>closed!".
    answer(menuAnswer(1));

    const std::vector<CamAnswer> log = cam.answers();
    std::vector<std::string> path;
    for (const CamAnswer& entry : log) {
        // The exclamation mark flags an answer the module refused; such an entry has the same
        // screen on both sides.
        path.push_back(entry.from + ">" + entry.to + (entry.accepted ? "" : "!"));
    }
    EXPECT_EQ(path,
              (std::vector<std::string>{"main>subscriptions", "subscriptions>main", "main>main!",
                                        "main>pin", "pin>pin_rejected", "pin_rejected>pin",
                                        "pin>pin_accepted", "pin_accepted>main", "main>parental",
                                        "parental>main", "main>closed", "closed>closed!"}));
    // Entry 4 is the fifth answer, the wrong PIN: the log keeps the text as it was sent, together
    // with its length.
    EXPECT_EQ(log[4].text, "0000");
    EXPECT_EQ(log[4].answerLength, 4u);
}

TEST_F(CamModelTest, ModulePresenceReachesTheCiState) {
    SimCard card;
    // Opened first, so that removing the module has an open screen to close.
    card.cam().initMmi();
    EXPECT_EQ(readState(card).CamStatus, 1u);
    card.cam().remove();
    EXPECT_EQ(readState(card).CamStatus, 0u);
    EXPECT_EQ(card.cam().currentObject().Type, kMmiTypeClosed);
    // The argument is the status the new module reports, and it comes through unchanged in
    // CamStatus.
    card.cam().insert(0x80);
    EXPECT_EQ(readState(card).CamStatus, 0x80u);
    EXPECT_EQ(card.cam().currentScreen(), kCamClosed) << "a new module waits for INIT_MMI";

    MmiObject programmed;
    std::memset(&programmed, 'x', sizeof programmed);
    // A pattern no screen would produce. The module is closed at this point, so getting these
    // bytes back in full shows that a programmed object takes precedence over the module's own
    // screen and is not interpreted.
    programmed.Type = 7;
    card.setMmiObject(programmed);
    MmiObject read;
    readInto(card, QORLIX_IOCTL_CI_GET_MMI, &read, sizeof read);
    EXPECT_EQ(std::memcmp(&read, &programmed, sizeof read), 0);
}

TEST_F(CamModelTest, LongListsReportTheirFullCount) {
    CamScreen twelve;
    twelve.name = "long";
    twelve.type = kMmiTypeList;
    // Longer than the field on purpose: the title must come back cut to 255 characters and still
    // terminated. The 50-character items below are cut to 41 in the same way.
    twelve.title = std::string(300, 't');
    for (int i = 0; i < 12; ++i)
        twelve.items.push_back(std::string(50, static_cast<char>('a' + i)));
    // The first string names the screen that INIT_MMI opens, so it has to match the name of a
    // screen in the list.
    cam.setScript({"long", {twelve}});
    cam.initMmi();
    const MmiObject object = screen();
    EXPECT_EQ(object.ItemCount, 12);
    // Item 8 is filled with 'a' + 8 = 'i', so a wrong row would show as another letter.
    EXPECT_EQ(std::string(object.Items[8]), std::string(41, 'i'));
    EXPECT_EQ(std::string(object.Title).size(), 255u);
}

TEST(RecordingHostTest, RecordsCallsAndHandsOutIds) {
    RecordingHost host;
    // Queued ids are handed out first. Once they run out the host counts on by itself from 7, so
    // the three calls below get -1, 7 and 8.
    host.queueRequestIds({-1});
    IBdaExtHost& plugInView = host;
    EXPECT_EQ(plugInView.StartSectionFilter(0x100, 18), -1);
    EXPECT_EQ(plugInView.StartSectionFilter(0x100, 18), 7);
    EXPECT_EQ(plugInView.StartSectionFilter(0x101, 19), 8);

    std::vector<int32_t> stoppedInsideHook;
    // The hook calls back into the host from inside OnCiStatus. The host must allow this and log
    // the inner call after the outer one, which makes StopSectionFilter entry 4, right behind the
    // status in entry 3.
    host.setHook(HostEntry::OnCiStatus, [&](const HostCall& call) {
        EXPECT_EQ(call.threadId, GetCurrentThreadId());
        stoppedInsideHook.push_back(plugInView.StopSectionFilter(call.status().Slot));
    });
    CiStatusMsg status;
    std::memset(&status, 0, sizeof status);
    status.Size = sizeof status;
    status.Slot = 1;
    status.Cookie = cookiePattern(0x20);
    const WString text = utf8ToUtf16("Wait data or no inserted CAM");
    // The size counts the terminator and is in WCHARs, since the message text is UTF-16.
    std::memcpy(status.Text, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    plugInView.OnCiStatus(&status);
    status.Slot = 5;  // the host keeps its copy

    const std::vector<HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].pid, 0x100u);
    EXPECT_EQ(calls[2].programNumber, 19u);
    EXPECT_EQ(calls[3].entry, HostEntry::OnCiStatus);
    EXPECT_EQ(calls[3].status().Slot, 1);
    // The pattern starts at 0x20 and rises by one per byte, so byte 12 is 0x20 + 12 = 0x2C.
    EXPECT_EQ(calls[3].status().Cookie.Bytes[12], 0x2C);
    EXPECT_EQ(utf16ToUtf8(calls[3].status().Text, kHostTextChars), "Wait data or no inserted CAM");
    EXPECT_EQ(calls[4].entry, HostEntry::StopSectionFilter);
    EXPECT_EQ(calls[4].requestId, 1);
    EXPECT_GT(calls[4].sequence, calls[3].sequence);
    EXPECT_EQ(stoppedInsideHook.size(), 1u);
    EXPECT_TRUE(host.violations().empty());

    // From here on a call is still recorded but counts as a violation. The one below is wrong in
    // two ways, late and without a record, and yields one entry for each.
    host.markDestroyed();
    plugInView.OnMmiMenu(nullptr);
    EXPECT_EQ(host.violations(), (std::vector<std::string>{"OnMmiMenu after destruction",
                                                           "OnMmiMenu with no record"}));
    EXPECT_TRUE(host.last(HostEntry::OnMmiMenu)->afterDestruction);
}

TEST(RecordingHostTest, WaitsForTheNthCall) {
    RecordingHost host;
    TkGate release;
    // Holds the worker inside its first call. The call is already recorded when the hook runs, so
    // the wait for call 1 succeeds, while call 2 cannot start before the gate opens.
    host.setHook(HostEntry::StartSectionFilter,
                 [&](const HostCall&) { release.wait(kDefaultWaitMs); });
    TkThread worker([&] {
        host.StartSectionFilter(1, 1);
        host.StartSectionFilter(2, 2);
    });
    EXPECT_TRUE(host.waitForCall(HostEntry::StartSectionFilter, 1));
    EXPECT_FALSE(host.waitForCall(HostEntry::StartSectionFilter, 2, 20)) << "held in the hook";
    release.open();
    EXPECT_TRUE(host.waitForCall(HostEntry::StartSectionFilter, 2));
    worker.join();
    EXPECT_NE(host.calls()[0].threadId, GetCurrentThreadId());
}

TEST(TextTest, ConvertsAndDumps) {
    const std::string mixed = "Menü € \xF0\x9F\x93\xBA";
    const WString wide = utf8ToUtf16(mixed);
    // Seven characters up to and including the second space, plus two units for the emoji, make 9.
    EXPECT_EQ(wide.size(), 9u) << "the emoji is a surrogate pair";
    EXPECT_EQ(static_cast<uint16_t>(wide[3]), 0x00FCu);
    EXPECT_EQ(static_cast<uint16_t>(wide[5]), 0x20ACu);
    EXPECT_EQ(utf16ToUtf8(wide), mixed);
    EXPECT_EQ(utf16ToUtf8(wide.c_str(), 2), "Me") << "bounded by the field";
    // A lead byte without its continuation turns into U+FFFD, the replacement character, instead
    // of being dropped.
    EXPECT_EQ(utf8ToUtf16("\xC3"), utf8ToUtf16("\xEF\xBF\xBD")) << "cut sequence";

    EXPECT_EQ(utf8ToWindows1252("é€ü—"), "\xE9\x80\xFC\x97");
    // U+20AD is the neighbour of the euro sign but has no place in Windows-1252, so it becomes a
    // question mark.
    EXPECT_EQ(utf8ToWindows1252("\xE2\x82\xAD"), "?");
    EXPECT_EQ(windows1252ToUtf8("\x80\x9F\xFF"), "€Ÿÿ");
    const char field[3] = {'a', 'b', 'c'};
    EXPECT_EQ(windows1252ToUtf8(field, sizeof field), "abc") << "no NUL: stops at the field's end";

    const uint8_t bytes[] = {0x02, 0xB0, 0x0F};
    EXPECT_EQ(hexDump(bytes, sizeof bytes), "02 B0 0F");
    EXPECT_EQ(hexDump(Bytes{}), "");
}

TEST(PluginLoaderTest, FindsTheExportsOrSaysWhy) {
    // A path that cannot be loaded must leave an object that can still be asked: not loaded, an
    // error text, and null export pointers.
    PluginLibrary missing(programDirectory() + "/no-such-plugin.zUVI");
    EXPECT_FALSE(missing.loaded());
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(missing.create, nullptr);

    PluginLibrary plugin;
    // Asserted, not merely expected: without a loaded library the three export checks would only
    // repeat the same failure.
    ASSERT_TRUE(plugin.loaded()) << plugin.path() << ": " << plugin.error();
    EXPECT_NE(plugin.getOfflineInfo, nullptr);
    EXPECT_NE(plugin.create, nullptr);
    EXPECT_NE(plugin.destroy, nullptr);
}

// A record that differs is described by the field, not the byte offset.
TEST(ExpectedRecordsTest, ADifferenceNamesItsField) {
    MmiObject object;
    std::memset(&object, 0, sizeof object);
    std::strcpy(object.Title, "Menu");
    std::strcpy(object.Items[2], "Third");
    object.ItemCount = 3;
    object.Type = kMmiTypeMenu;
    const ServiceCookie cookie = cookiePattern(0x10);
    const std::unique_ptr<MmiMenuMsg> want = expectedMenu(object, cookie);
    ASSERT_NE(want, nullptr);
    // Starts as an exact copy, so the differences reported later are the ones made by hand below.
    MmiMenuMsg got = *want;
    EXPECT_EQ(firstDifference(Bytes(reinterpret_cast<const uint8_t*>(&got),
                                    reinterpret_cast<const uint8_t*>(&got) + sizeof got),
                              want.get(), sizeof got),
              "");
    // Index 4 is the last letter of "Third", which becomes "Thire". Count is changed as well, yet
    // only the item is reported, since the comparison stops at the first difference. Its byte is
    // two items of 512 plus four 2-byte characters: 1024 + 8 past the start of Items.
    got.Items[2][4] = 'e';
    got.Count = 4;
    const Bytes gotBytes(reinterpret_cast<const uint8_t*>(&got),
                         reinterpret_cast<const uint8_t*>(&got) + sizeof got);
    EXPECT_EQ(firstDifference(gotBytes, want.get(), sizeof got),
              "Items[2] is \"Thire\", expected \"Third\" (byte " +
                  std::to_string(offsetof(MmiMenuMsg, Items) + 2 * 512 + 8) + ")");
    // Undoing the text change leaves Count as the sole difference. The bytes have to be taken
    // again, because gotBytes is a copy made earlier. A number is shown as its raw little-endian
    // bytes, so 4 reads 04 00 00 00.
    got.Items[2][4] = 'd';
    const Bytes countOnly(reinterpret_cast<const uint8_t*>(&got),
                          reinterpret_cast<const uint8_t*>(&got) + sizeof got);
    EXPECT_EQ(firstDifference(countOnly, want.get(), sizeof got),
              "Count is 04 00 00 00, expected 03 00 00 00 (byte 27156)");
}

}  // namespace
