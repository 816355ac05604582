// A replay: the plug-in on a card that answers each device command from a
// recording, compared record by record with what the recording says it did.
//
// ReplayScript holds the recording and the comparison. The host's calls
// are made by a driver, one thread for each host thread of the recording,
// each call in the recorded order (waitForTurn); around each it tells the
// script (beginCall, endCall), and before each it waits for the worker to
// have done again what it did before that call in the recording
// (waitForWorker). With several host threads, an act of the plug-in on one
// is answered once every call recorded before it has begun: calls overlap
// as they did. Commands and notifications on the driver's thread must
// come in the recorded order within their call; the worker's must come in
// the recorded order among themselves, except that the acts of a worker
// being stopped may end at any of them (the engine's rule: a stopped worker
// does nothing more). The worker's MMI polls run on its
// own clock, so a poll the worker makes ahead of the recording (its next
// recorded act lies beyond the host's next call) is answered as the last
// one was and not compared, unless strict.
//
// Between acts the engine's threads take steps no record shows (a request
// id stored, the mailbox taken, a withdrawal, a post); the script keeps the
// recorded order at every point it sees a thread (an act, its answer, the
// worker's wait, a call's begin and return), and where the records after a
// step tell which thread stepped first, holds the other one there. None of
// these holds is a difference by itself.
//
// The script holds a window of the recording (sim/record_window.h), not
// all of it: the records of the calls under way, from the worker's next
// act and the next call not begun on. A lookahead that would go beyond it
// compares as far away: a worker act not within it is "more than
// recorded", or a poll ahead; a record the replay cannot go on without
// beyond it refuses the recording with its line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/record_window.h"
#include "sim/recording_file.h"
#include "sim/sim_card.h"
#include "sim/tk_lock.h"

namespace testkit {

// The first format whose recordings hold the platform's results.
constexpr int kFormatWithPlatformResults = 3;

struct ReplayDifference {
    size_t line = 0;       // of the recording; 0: none
    std::string recorded;  // the record there as written; empty: nothing was recorded
    std::string replayed;  // what the plug-in did, in the recording's words; empty: nothing
    std::string message;   // what differs, in a sentence
    std::vector<std::string> context;  // the records before the line, "LINE: TEXT"
    // Not a difference: the recording needs more than a replay holds (or
    // could not be read again); the message says where.
    bool refused = false;
};

// A command the card answered.
struct ReplayedCommand {
    size_t line = 0;  // the recorded command it was answered from
    std::string name;
    bool worker = false;
    bool repeated = false;  // a poll ahead of the recording, answered as the last
    DWORD tookMs = 0;       // inside Set, on the real clock
};

class ReplayScript {
public:
    // `summary` is the recording's survey; `input` opens it again, to read
    // its records as the replay goes.
    ReplayScript(const RecordingSummary& summary, RecordingInput input, DWORD hostThread,
                 bool strict);
    ReplayScript(const ReplayScript&) = delete;
    ReplayScript& operator=(const ReplayScript&) = delete;

    const RecordingSummary& recording() const { return summary_; }
    // The record at `index` (the version line is creation); false when the
    // replay cannot reach it (difference() then says why).
    bool record(size_t index, Record& out);
    // A host thread's next call, once every call recorded before it has
    // begun; false when the thread has none left before the first Destroy,
    // or on a difference, a stop or a wait of `timeoutMs` without a call
    // begun (a difference too).
    bool nextCallOf(const std::string& thread, DWORD timeoutMs, size_t& index, Record& call);

    // True once the worker has done again all it did before record `index`;
    // false on a difference, on a stop, or when the worker does nothing of
    // the recording's for `timeoutMs` (a difference too): a worker that keeps
    // matching records, however long it takes, is not late.
    bool waitForWorker(size_t index, DWORD timeoutMs);
    // Asked in every wait, a stall's included; true ends the wait.
    void setStop(std::function<bool()> stop);
    bool stopped() const;
    // True once every call recorded before record `index` has begun, so
    // that the driver of each thread's calls begins its own in the
    // recorded order.
    bool waitForTurn(size_t index, DWORD timeoutMs);
    void beginCall(size_t index);
    // A replay thread inside a call waits for a thread (a worker to end):
    // a call that stops the worker has posted its stop by then.
    void hostWaits();
    // And its wait ends: a stop goes on (clears the worker) once the other
    // host threads' acts recorded before its return are done (they found CI
    // still enabled).
    void hostWaitEnds();
    // A replay thread inside a call is about to take a lock of the
    // plug-in's: past its withdrawal of the request.
    void hostLocks();
    // The worker is about to wait for its event: it does not go on before
    // the host's calls recorded before its next act have begun, and those
    // that returned before it have returned, so that it takes the mailbox
    // where the recorded one did.
    void holdWorkerWake();
    // It is past its wait.
    void workerWoke();
    // `returned` is the call's return (or, for creation, its created record)
    // in the recording's words; empty for a call without one.
    void endCall(size_t index, const std::string& returned);

    // From now on nothing is compared: the teardown after the recording's
    // end, or after a difference.
    void finish();

    // The card's and the host's side. A notification's result is the
    // recorded host's (0 when there is none to give).
    HRESULT answer(const RecordedCommand& command, const CommandBlock& block);
    int32_t notify(const std::string& body);
    // The filter's, a pin's or the host object's side: the recorded answer
    // of the call `body` writes, or none after a difference (or when the
    // recording lost it).
    std::optional<Record> ask(const std::string& body);
    // A call no recording holds (the plug-in never makes it): a difference.
    void askUnrecorded(const std::string& name);

    // Without its context: contextOf reads it from the file.
    // The platform's side (sim/replay_platform.h): `body` is a platform
    // call of the plug-in's that decides ("os NAME ...", as the recording
    // build writes it; only a pause's length is compared), answered with
    // the recorded result: ok= of a creation, ms= of a clock read. A read
    // of the worker's that the recording does not have next, beyond the
    // host's next call, is answered with the last value and not compared.
    struct OsAnswer {
        bool recorded = false;  // false: the recording holds no platform results
        uint32_t value = 0;
    };
    OsAnswer platformCall(const std::string& body);
    bool recordsPlatform() const { return summary_.format >= kFormatWithPlatformResults; }
    // True on the driver's thread and on a replay thread inside a call.
    bool onReplayThread() const;
    // How a wait of the worker's for its event is to end, where the
    // recording's worker read the clock next: at once as a time-out when
    // the read comes before the host's next call, no call is under way (so
    // nothing can post meanwhile) and fast is set; not by a time-out before
    // the host's next call has begun when the read comes after it (no cycle
    // of its own ran in between); otherwise as asked.
    enum class WorkerWait { AsAsked, TimeOutNow, UntilNextCall };
    WorkerWait workerWait();
    void setFast(bool fast);
    bool fast() const;

    std::optional<ReplayDifference> difference() const;
    // The records above a line of the file, as a user reads them there.
    std::vector<std::string> contextOf(size_t line) const;
    size_t matched() const;
    size_t repeated() const;
    // The most records the replay held at once.
    size_t mostHeld() const;
    // Called outside the script's lock after each command is answered.
    void setObserver(std::function<void(const ReplayedCommand&)> observer);

private:
    struct Answer {
        HRESULT hr = S_OK;
        std::vector<uint8_t> out;
        bool outGiven = false;
        int64_t returned = 0;
        bool returnedGiven = false;
    };
    // A search forward that goes on where it stopped while its start stays.
    struct Seek {
        size_t from = Record::kNone;
        size_t reached = 0;
        size_t found = Record::kNone;
        // Where it holds the window: nothing before this is wanted.
        size_t hold(size_t start) const;
    };
    using Test = std::function<bool(size_t, const Record&)>;
    static constexpr size_t kBeyond = RecordWindow::kBeyond;
    static bool isPoll(const Record& r);
    // A call after which the worker is to stop, and one that withdraws the
    // service's section request as it begins (sim/replay_order.cpp).
    static bool stopsWorker(const Record& call);
    static bool withdraws(const Record& call);
    static bool isAct(const Record& r);
    static bool isCall(const Record& r);
    static uint8_t retiringMark(bool& retiring, const Record& r);
    static bool isClockRead(const Record& r);
    // The act the recording holds, done again: a platform result is the
    // replay's answer, not the plug-in's act, and is not compared.
    static bool sameAct(const Record& recorded, const Record& actual);
    bool clockReadAhead(size_t at, const Record& actual, bool ahead);
    void noteWorkerMatchLocked(size_t at);
    void differWorkerLocked(size_t at, const Record& actual, bool ahead);
    OsAnswer answerPlatformLocked(TkLockGuard& held, Record actual);
    bool onHostThread() const;
    // The first record from `from` to `limit` (the recording's end at most)
    // that passes; `limit` when none, kBeyond when the window ends first.
    size_t seekLocked(Seek& seek, size_t from, size_t limit, const Test& test);
    size_t scanLocked(size_t from, size_t limit, const Test& test);
    // A record the replay must have: the last one when it has none.
    const Record& recordLocked(size_t index);
    size_t nextActOf(size_t from, const std::string& thread, size_t limit);
    size_t firstUnbegun();
    size_t nextWorkerAct();
    size_t nextNeededAct(size_t limit);
    size_t callEndLocked(size_t call);
    void releaseLocked();
    bool refuseIfStuckLocked();
    template <class Until, class Progress>
    bool waitWhileProgress(TkLockGuard& held, DWORD timeoutMs, Until until, Progress progress);
    void holdForCallsBefore(TkLockGuard& held, size_t at, bool returns);
    // True once every call recorded before `at` has begun, and each one
    // whose return is recorded before it has returned. For the worker a
    // call that stops it has got there once it has begun (an act's answer)
    // or posted its stop (its wait for its event, which must see the stop).
    enum class Reach { Returned, StopBegun, StopPosted };
    bool callsReachedLocked(size_t at, Reach reach);
    // Once a stop is posted the worker is not held: it must see the stop.
    void holdUntilCallsReached(TkLockGuard& held, size_t at, Reach reach);
    // The worker's side of an act, once it is answered.
    void releaseWorkerLocked(TkLockGuard& held, size_t at, size_t answer);
    size_t nextWorkerActAfterLocked(size_t from, bool skipPlatform, size_t limit);
    size_t racedStopLocked(size_t start);
    size_t withdrawalRacedLocked(size_t start);
    // A call waits before it begins until the worker has made `act`, and,
    // with `settledAt`, has gone on past it as it had by then.
    struct WorkerStep {
        size_t act = Record::kNone;
        size_t settledAt = Record::kNone;
    };
    WorkerStep workerStepBeforeLocked(size_t index);
    size_t racedWithdrawalLocked(size_t index, size_t end);
    WorkerStep stopFindsPendingLocked(size_t index, const std::string& thread, size_t end);
    size_t workerStopsFirstLocked(size_t index, const std::string& thread, size_t end);
    size_t stopAfterWakeLocked(size_t at);
    size_t unservedPostLocked(size_t index, const Record& call, size_t end);
    size_t unbegunForWorkerLocked();
    bool deferralReachedLocked() const;
    size_t stopOvertakenLocked(size_t at, size_t answer);
    size_t stopDuringSendLocked(size_t at, size_t answer);
    void holdPostLocked(TkLockGuard& held, size_t at);
    bool servesStateNextLocked(size_t served);
    // The other host threads' acts recorded before `index` are done.
    bool otherLanesReachedLocked(const std::string& own, size_t index);
    bool workerSettledLocked(size_t index) const;
    bool lifecycleClearLocked(size_t index);
    bool cookieRacedLocked(size_t at, const Record& recorded, const Record& actual);
    // Sleeps until `due` or a stop, whichever comes first.
    void stallUntil(std::chrono::steady_clock::time_point due) const;
    // Under the lock: the recorded act this one matches, kNone with a
    // difference or repeated set.
    size_t matchLocked(const Record& actual, bool& repeated);
    size_t matchHostLocked(const Record& actual);
    size_t matchWorkerLocked(const Record& actual, bool& repeated);
    void differLocked(size_t line, const std::string& recorded, const std::string& replayed,
                      const std::string& message);
    Answer answerOf(const Record& done) const;
    // The recorded answer of the act `body` writes, matched under the lock.
    std::optional<Record> answeredLocked(TkLockGuard& held, const std::string& body);
    size_t matchAnsweredLocked(TkLockGuard& held, const std::string& body, size_t& at);

    const RecordingSummary& summary_;
    const RecordingInput input_;
    const DWORD hostThread_;
    const bool strict_;
    std::function<bool()> stop_;
    mutable TkMutex mutex_;
    TkCondition changed_;
    // A worker's act recorded after a call that stops it (EnableCi with 0,
    // Destroy) and before CI is enabled again is marked: the stopped worker
    // may have done it before it saw the stop, or not, so a replay may skip it.
    bool retiring_ = false;
    RecordWindow window_;
    // Each host thread of the recording: its cursor, its call under way
    // and where that call's records end.
    struct Lane {
        size_t cursor = 0;
        size_t call = Record::kNone;
        size_t end = 0;
        bool stops = false;       // the call stops the worker (EnableCi 0, Destroy)
        bool waited = false;      // and has waited for it
        bool progressed = false;  // it made an act or waited
        bool locked = false;      // it came to a lock, past its withdrawal
        size_t last = Record::kNone;  // the call begun last, under way or not
        bool setsService = false;     // that call is a SetService that applies
    };
    // Where the worker is between its observable steps: in a wait, inside
    // an act, or running on from one towards its next.
    enum class WorkerPhase { Resting, Acting, Running };
    WorkerPhase workerPhase_ = WorkerPhase::Resting;
    size_t workerAnswer_ = Record::kNone;  // where its last act was answered
    bool stopping_ = false;                // a stop has begun: the worker may end anywhere
    bool stopPosted_ = false;              // and got as far as its post
    size_t callsEnded_ = 0;
    size_t raceCall_ = Record::kNone;  // a withdrawal that waited for the worker to ask
    size_t workerLastAct_ = Record::kNone;  // the worker's last act matched
    size_t workerPrevAct_ = Record::kNone;  // and the one before it
    size_t deferred_ = Record::kNone;  // a call that waits for the worker's act
    WorkerStep deferredStep_;          // where it waits for the worker to get
    size_t workerHeldFor_ = Record::kNone;  // a call the worker is held in its act for
    // A stop that raced the worker's request: held at its lock (before it
    // retires the worker) until the worker has stopped the request itself.
    size_t lockHeldCall_ = Record::kNone;
    size_t lockHeldFor_ = Record::kNone;
    size_t postHeldAt_ = Record::kNone;     // a host act given back once the worker has made
    size_t postHeldFor_ = Record::kNone;    // this one
    size_t postHeldCall_ = Record::kNone;   // the call of an act held so
    std::map<std::string, Lane> lanes_;
    // The calling replay thread's lane while it makes a call, and its name.
    Lane* ownLaneLocked(std::string* name);
    std::map<DWORD, std::string> lanesByThread_;  // the replay's threads, by their lanes
    // Calls begin in the recorded order: every one before begunTo_ has.
    size_t begunTo_ = 0;
    Seek unbegun_;
    DWORD holdMs_ = 10000;
    size_t workerCursor_ = 0;
    Seek workerAct_;
    Seek neededAct_;
    std::map<std::string, Answer> lastAnswer_;
    std::optional<ReplayDifference> difference_;
    bool finished_ = false;
    bool inPoll_ = false;     // the worker's last act was a poll's read
    bool repeating_ = false;  // the worker is in a poll let through
    size_t matched_ = 0;
    size_t repeated_ = 0;
    bool fast_ = false;
    uint32_t lastClock_ = 0;  // the last clock value given to the worker
    // The worker's last matched act, when it was a clock read (kept: the
    // window may let it go): a give-up that differs after it is the read's
    // difference.
    std::optional<Record> lastWorkerRead_;
    std::function<void(const ReplayedCommand&)> observer_;
};

// Waits under the lock, for as long as something the recording holds is
// done within every `timeoutMs`; false without `until`.
template <class Until, class Progress>
inline bool ReplayScript::waitWhileProgress(TkLockGuard& held, DWORD timeoutMs, Until until,
                                     Progress progress) {
    constexpr DWORD kSliceMs = 20;
    auto seen = progress();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = until();
    while (!done && !stopped()) {
        const auto now = std::chrono::steady_clock::now();
        if (progress() != seen) {
            seen = progress();
            deadline = now + std::chrono::milliseconds(timeoutMs);
        }
        if (now >= deadline) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        changed_.waitFor(held, static_cast<DWORD>(std::min<int64_t>(left, kSliceMs)), until);
        done = until();
    }
    return done;
}

// The card of a replay: the kit's card, its checks of every call kept,
// with each command answered by the script.
class ReplayCard {
public:
    explicit ReplayCard(ReplayScript& script);
    SimCard card;
};

// Renders a well-formed command as the recording build writes it.
std::string commandRecord(const RecordedCommand& command);

}  // namespace testkit
