// A replay: the plug-in on a card that answers each device command from a
// recording, compared record by record with what the recording says it did.
//
// ReplayScript holds the recording and the comparison. The host's calls
// are made by a driver on one thread, in order; around each it tells the
// script (beginCall, endCall), and before each it waits for the worker to
// have done again what it did before that call in the recording
// (waitForWorker). Commands and notifications on the driver's thread must
// come in the recorded order within their call; the worker's must come in
// the recorded order among themselves. The worker's MMI polls run on its
// own clock, so a poll the worker makes ahead of the recording (its next
// recorded act lies beyond the host's next call) is answered as the last
// one was and not compared, unless strict.
#pragma once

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
    std::vector<size_t> hostCalls() const;

    // True once the worker has done again all it did before record `index`;
    // false on a difference or when the time runs out (a difference too).
    bool waitForWorker(size_t index, DWORD timeoutMs);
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
    bool onHostThread() const;
    bool isAct(const Record& r) const;
    size_t callEnd(size_t call) const;
    size_t nextAct(size_t from, bool worker) const;
    // Under the lock: the recorded act this one matches, kNone with a
    // difference or repeated set.
    size_t matchLocked(const Record& actual, bool& repeated);
    void differLocked(size_t line, const std::string& recorded, const std::string& replayed,
                      const std::string& message);
    Answer answerOf(const Record& done) const;

    const Recording& recording_;
    const DWORD hostThread_;
    const bool strict_;
    mutable TkMutex mutex_;
    TkCondition changed_;
    size_t hostCursor_ = 0;
    size_t workerCursor_ = 0;
    size_t call_ = Record::kNone;  // the call under way
    size_t nextCall_ = 0;          // the next call the driver has not begun
    std::map<std::string, Answer> lastAnswer_;
    std::optional<ReplayDifference> difference_;
    std::vector<ReplayedCommand> commands_;
    bool finished_ = false;
    bool inPoll_ = false;     // the worker's last act was a poll's read
    bool repeating_ = false;  // the worker is in a poll let through
    size_t matched_ = 0;
    size_t repeated_ = 0;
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
