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
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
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
    ReplayScript(const Recording& recording, DWORD hostThread, bool strict);
    ReplayScript(const ReplayScript&) = delete;
    ReplayScript& operator=(const ReplayScript&) = delete;

    const Recording& recording() const { return recording_; }
    // The records the driver replays, in order: the version line (creation),
    // then each call.
    const std::vector<size_t>& hostCalls() const { return hostCalls_; }

    // True once the worker has done again all it did before record `index`;
    // false on a difference, on a stop, or when the worker does nothing of
    // the recording's for `timeoutMs` (a difference too): a worker that keeps
    // matching records, however long it takes, is not late.
    bool waitForWorker(size_t index, DWORD timeoutMs);
    // Asked in every wait, a stall's included; true ends the wait.
    void setStop(std::function<bool()> stop);
    bool stopped() const;
    // With several host threads: true once every call recorded before
    // record `index` has begun, so that the driver of each thread's calls
    // begins its own in the recorded order.
    bool waitForTurn(size_t index, DWORD timeoutMs);
    void beginCall(size_t index);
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
    bool recordsPlatform() const { return recording_.format >= kFormatWithPlatformResults; }
    // True on the driver's thread and on a replay thread inside a call.
    bool onReplayThread() const;
    // How a wait of the worker's for its event is to end, where the
    // recording's worker read the clock next: at once as a time-out when
    // the read comes before the host's next call, no call is under way (so
    // nothing can post meanwhile) and fast is set; not by a time-out before
    // the host's next call has begun when the read comes after it (no cycle
    // of its own ran in between); otherwise as asked.
    enum class WorkerWait { AsAsked, TimeOutNow, UntilNextCall };
    WorkerWait workerWait() const;
    void setFast(bool fast);
    bool fast() const;

    std::optional<ReplayDifference> difference() const;
    std::vector<ReplayedCommand> commands() const;
    size_t matched() const;
    size_t repeated() const;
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
    static bool isPoll(const Record& r);
    static bool isAct(const Record& r);
    static bool isClockRead(const Record& r);
    // The act the recording holds, done again: a platform result is the
    // replay's answer, not the plug-in's act, and is not compared.
    static bool sameAct(const Record& recorded, const Record& actual);
    bool clockReadAhead(size_t at, const Record& actual, bool ahead) const;
    void noteWorkerMatchLocked(size_t at);
    void differWorkerLocked(size_t at, const Record& actual, bool ahead);
    OsAnswer answerPlatformLocked(TkLockGuard& held, Record actual);
    bool onHostThread() const;
    size_t nextActOf(size_t from, const std::string& thread) const;
    size_t firstUnbegun() const;
    template <class Until, class Progress>
    bool waitWhileProgress(TkLockGuard& held, DWORD timeoutMs, Until until, Progress progress);
    void holdForCallsBefore(TkLockGuard& held, size_t at);
    size_t callEnd(size_t call) const { return callEnd_[call]; }
    size_t nextAct(size_t from, bool worker) const;
    // The next worker act from `from` on that a replay must see.
    size_t nextNeededAct(size_t from) const;
    void index();
    // Sleeps until `due` or a stop, whichever comes first.
    void stallUntil(std::chrono::steady_clock::time_point due) const;
    // Under the lock: the recorded act this one matches, kNone with a
    // difference or repeated set.
    size_t matchLocked(const Record& actual, bool& repeated);
    void differLocked(size_t line, const std::string& recorded, const std::string& replayed,
                      const std::string& message);
    Answer answerOf(const Record& done) const;

    const Recording& recording_;
    const DWORD hostThread_;
    const bool strict_;
    // Built once, so that each step of the replay costs the same however
    // long the recording: the calls, where each call's records end, the
    // next act of each thread from every record on.
    std::vector<size_t> hostCalls_;
    std::vector<size_t> callEnd_;
    std::vector<size_t> nextCall_;
    std::vector<size_t> nextHostAct_;
    std::vector<size_t> nextWorkerAct_;
    // A worker's act recorded after a call that stops it (EnableCi with 0,
    // Destroy) and before CI is enabled again: the stopped worker may have
    // done it before it saw the stop, or not, so a replay may skip it.
    std::vector<bool> retiring_;
    std::vector<size_t> nextNeededWorkerAct_;
    std::function<bool()> stop_;
    mutable TkMutex mutex_;
    TkCondition changed_;
    // Each host thread of the recording: its cursor and its call under way.
    struct Lane {
        size_t cursor = 0;
        size_t call = Record::kNone;
    };
    std::map<std::string, Lane> lanes_;
    std::map<DWORD, std::string> lanesByThread_;  // the replay's threads, by their lanes
    std::vector<bool> begun_;                     // by position in hostCalls_
    size_t unbegun_ = 0;                          // the first call not begun
    DWORD holdMs_ = 10000;
    size_t workerCursor_ = 0;
    size_t upcoming_ = 0;  // the next call the driver has not begun
    std::map<std::string, Answer> lastAnswer_;
    std::optional<ReplayDifference> difference_;
    std::vector<ReplayedCommand> commands_;
    bool finished_ = false;
    bool inPoll_ = false;     // the worker's last act was a poll's read
    bool repeating_ = false;  // the worker is in a poll let through
    size_t matched_ = 0;
    size_t repeated_ = 0;
    bool fast_ = false;
    uint32_t lastClock_ = 0;  // the last clock value given to the worker
    // The worker's last matched act, when it was a clock read: a give-up
    // that differs after it is the read's difference.
    size_t lastWorkerRead_ = Record::kNone;
    std::function<void(const ReplayedCommand&)> observer_;
};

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
