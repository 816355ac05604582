#include "sim/replay_card.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>
#include <memory>
#include <tuple>

#include "record/record_line.h"
#include "record/record_lines.h"
#include "sim/tk_thread.h"

namespace testkit {

namespace {

constexpr HRESULT kReplayFailure = static_cast<HRESULT>(0x80004005);
constexpr size_t kContextRecords = 3;
// Room for the longest command the card accepts, written out.
constexpr size_t kCommandText = 64 * 1024;

// A host call as a message names it; creation begins at the version line.
std::string callName(const Record& call) {
    return call.kind == "recording" ? std::string("creation") : call.kind + " " + call.name;
}

uint8_t* address(uint64_t value) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(value));
}

}  // namespace

std::string commandRecord(const RecordedCommand& command) {
    static const uint8_t kNoByte = 0;
    std::vector<char> text(kCommandText);
    RecordLine line(text.data(), text.size());
    const void* in = command.inBufferNull    ? nullptr
                     : command.input.empty() ? &kNoByte
                                             : command.input.data();
    const void* out = command.outBufferNull           ? nullptr
                      : command.outputOnEntry.empty() ? &kNoByte
                                                      : command.outputOnEntry.data();
    WriteCommand(line, command.code, in, static_cast<uint32_t>(command.input.size()), out,
                 static_cast<uint32_t>(command.outputOnEntry.size()), command.bytesReturnedGiven);
    return line.Line();
}

ReplayScript::ReplayScript(const RecordingSummary& summary, RecordingInput input, DWORD hostThread,
                           bool strict)
    : summary_(summary),
      input_(std::move(input)),
      hostThread_(hostThread),
      strict_(strict),
      window_(
          input_, summary_, [this] { return stopped(); },
          [this](const Record& r) { return retiringMark(retiring_, r); }) {
    for (const HostLane& lane : summary_.lanes) lanes_[lane.thread];
}

uint8_t ReplayScript::retiringMark(bool& retiring, const Record& r) {
    if (r.kind == "call" && (r.name == "Destroy" || r.name == "EnableCi")) {
        retiring = r.name == "Destroy" || r.number("enable") == 0;
    }
    return retiring && isAct(r) && r.worker ? 1 : 0;
}

bool ReplayScript::isPoll(const Record& r) {
    if (r.kind == "cmd") return r.name == "CI_GET_STATE" || r.name == "CI_GET_MMI";
    return r.kind == "notify" &&
           (r.name == "OnCiStatus" || r.name == "OnMmiMenu" || r.name == "OnMmiEnquiry");
}

bool ReplayScript::isAct(const Record& r) {
    return r.kind == "cmd" || r.kind == "notify" || r.kind == "ask" || r.kind == "os";
}

bool ReplayScript::isCall(const Record& r) { return r.kind == "recording" || r.kind == "call"; }

// The driver's own thread, and any thread while it makes a call. Under the lock.
bool ReplayScript::onHostThread() const {
    const DWORD self = GetCurrentThreadId();
    return self == hostThread_ || lanesByThread_.count(self) != 0;
}

size_t ReplayScript::Seek::hold(size_t start) const {
    if (from != start) return start;
    return found != Record::kNone ? found : reached;
}

size_t ReplayScript::seekLocked(Seek& seek, size_t from, size_t limit, const Test& test) {
    const size_t end = std::min(limit, window_.size());
    if (seek.from != from) seek = Seek{from, from, Record::kNone};
    // What it found may have been let go since (a stopped worker's act).
    if (seek.found != Record::kNone && seek.found < window_.base()) {
        seek.found = Record::kNone;
        seek.reached = window_.base();
    }
    if (seek.found != Record::kNone) return std::min(seek.found, end);
    // A search up to a known end must get there: the window refuses when it cannot.
    const bool needed = limit < window_.size();
    for (size_t i = std::max(seek.reached, window_.base()); i < end; ++i) {
        const Record* r = needed ? window_.at(i) : window_.peek(i);
        if (r == nullptr) {
            refuseIfStuckLocked();
            return kBeyond;
        }
        if (test(i, *r)) {
            seek.found = i;
            return i;
        }
        seek.reached = i + 1;
    }
    return end;
}

size_t ReplayScript::scanLocked(size_t from, size_t limit, const Test& test) {
    Seek once;
    return seekLocked(once, from, limit, test);
}

const Record& ReplayScript::recordLocked(size_t index) {
    if (index < window_.size()) {
        if (const Record* r = window_.at(index)) return *r;
        refuseIfStuckLocked();
    }
    return summary_.last;
}

bool ReplayScript::refuseIfStuckLocked() {
    if (window_.failure().empty()) return false;
    if (!difference_) {
        ReplayDifference d;
        d.refused = true;
        d.message = window_.failure();
        difference_ = d;
        changed_.notifyAll();
    }
    return true;
}

size_t ReplayScript::nextActOf(size_t from, const std::string& thread, size_t limit) {
    return scanLocked(from, limit, [&](size_t, const Record& r) {
        return isAct(r) && !r.worker && r.thread == thread;
    });
}

size_t ReplayScript::firstUnbegun() {
    return seekLocked(unbegun_, begunTo_, window_.size(),
                      [](size_t, const Record& r) { return isCall(r); });
}

size_t ReplayScript::nextWorkerAct() {
    return seekLocked(workerAct_, workerCursor_, window_.size(),
                      [](size_t, const Record& r) { return isAct(r) && r.worker; });
}

size_t ReplayScript::nextNeededAct(size_t limit) {
    return seekLocked(neededAct_, workerCursor_, limit, [this](size_t i, const Record& r) {
        return isAct(r) && r.worker && window_.mark(i) == 0;
    });
}

// A call without a return ends where the next begins; creation ends at
// its created record.
size_t ReplayScript::callEndLocked(size_t call) {
    const Record& r = recordLocked(call);
    // Only a call with a return is answered: looking further for the others'
    // would read ahead for nothing.
    const bool answered = r.kind == "call" && r.name != "Destroy";
    const bool creation = r.kind == "recording";
    const size_t partner = answered ? window_.partnerOf(call) : Record::kNone;
    if (refuseIfStuckLocked()) return window_.size();
    if (partner != Record::kNone) return partner;
    if (creation) {
        return summary_.created != Record::kNone ? summary_.created : window_.size();
    }
    return scanLocked(call + 1, window_.size(), [](size_t, const Record& r) { return isCall(r); });
}

// Lets go of what no cursor needs: before the first call not begun, the
// calls under way and the worker's next act that a replay must see.
void ReplayScript::releaseLocked() {
    size_t front = std::min(unbegun_.hold(begunTo_), neededAct_.hold(workerCursor_));
    for (const auto& lane : lanes_) {
        if (lane.second.call != Record::kNone) front = std::min(front, lane.second.call);
    }
    window_.release(front);
}


void ReplayScript::setStop(std::function<bool()> stop) {
    TkLockGuard held(mutex_);
    stop_ = std::move(stop);
}

bool ReplayScript::stopped() const { return stop_ && stop_(); }

void ReplayScript::stallUntil(std::chrono::steady_clock::time_point due) const {
    constexpr DWORD kSliceMs = 20;
    // A sleep may end a tick early: the stall lasts at least as asked.
    for (auto now = std::chrono::steady_clock::now(); now < due && !stopped();
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        tkSleep(static_cast<DWORD>(std::min<int64_t>(left + 1, kSliceMs)));
    }
}

void ReplayScript::differLocked(size_t line, const std::string& recorded,
                                const std::string& replayed, const std::string& message) {
    if (difference_) return;
    ReplayDifference d;
    d.line = line;
    d.recorded = recorded;
    d.replayed = replayed;
    d.message = message;
    difference_ = d;
    changed_.notifyAll();
}

// The lines before it in the file, as the user reads them there (two
// threads may have written theirs out of turn); without a line of its
// own, the last ones.
std::vector<std::string> ReplayScript::contextOf(size_t line) const {
    const std::unique_ptr<std::istream> in = input_();
    if (in == nullptr || !*in) return {};
    return recordsBefore(*in, summary_, line, kContextRecords, stop_);
}

bool ReplayScript::record(size_t index, Record& out) {
    TkLockGuard held(mutex_);
    const Record* r = window_.at(index);
    if (r == nullptr) {
        refuseIfStuckLocked();
        return false;
    }
    out = *r;
    return true;
}

void ReplayScript::beginCall(size_t index) {
    TkLockGuard held(mutex_);
    const std::string thread = recordLocked(index).thread;
    lanesByThread_[GetCurrentThreadId()] = thread;
    Lane& lane = lanes_[thread];
    lane.call = index;
    lane.cursor = index + 1;
    lane.end = callEndLocked(index);
    const Record& call = recordLocked(index);
    lane.stops = stopsWorker(call);
    lane.last = index;
    lane.setsService = call.kind == "call" && call.name == "SetService" && call.number("apply") != 0;
    lane.waited = false;
    lane.progressed = false;
    lane.locked = false;
    if (lane.stops) {
        stopping_ = true;
    } else if (call.kind == "call" && call.name == "EnableCi") {
        // A new worker begins at its first act; the one stopped before may
        // have ended anywhere.
        stopping_ = false;
        stopPosted_ = false;
        workerPhase_ = WorkerPhase::Resting;
    }
    if (index >= begunTo_) begunTo_ = index + 1;
    releaseLocked();
    changed_.notifyAll();
}

bool ReplayScript::waitForTurn(size_t index, DWORD timeoutMs) {
    TkLockGuard held(mutex_);
    const bool done = waitWhileProgress(
        held, timeoutMs,
        [&] { return difference_.has_value() || finished_ || firstUnbegun() >= index; },
        [&] { return begunTo_; });
    if (!done && !difference_ && !stopped()) {
        const Record waited = recordLocked(firstUnbegun());
        differLocked(waited.line, waited.text, "",
                     "the host's call of line " + std::to_string(recordLocked(index).line) +
                         " waited " + std::to_string(timeoutMs) +
                         " ms for this call before it to begin: the plug-in still holds the "
                         "host's thread in the call before");
    }
    return done && !difference_ && !finished_;
}

bool ReplayScript::nextCallOf(const std::string& thread, DWORD timeoutMs, size_t& index,
                              Record& call) {
    const auto lane = std::find_if(summary_.lanes.begin(), summary_.lanes.end(),
                                   [&](const HostLane& l) { return l.thread == thread; });
    if (lane == summary_.lanes.end() || lane->lastCall == Record::kNone) return false;
    const size_t last = lane->lastCall;
    TkLockGuard held(mutex_);
    // The next call may lie beyond the window while the worker goes on
    // towards it: that is no wait for another call.
    const auto progress = [&] {
        return std::make_pair(begunTo_, firstUnbegun() == kBeyond ? workerCursor_ : 0);
    };
    const auto turn = [&] {
        const size_t next = firstUnbegun();
        return next != kBeyond && (next > last || recordLocked(next).thread == thread);
    };
    const bool done = waitWhileProgress(
        held, timeoutMs, [&] { return difference_.has_value() || finished_ || turn(); }, progress);
    if (!done && !difference_ && !stopped()) {
        const size_t next = firstUnbegun();
        const size_t own = scanLocked(next, last + 1, [&](size_t, const Record& r) {
            return r.kind == "call" && r.thread == thread;
        });
        const Record waited = recordLocked(next);
        differLocked(waited.line, waited.text, "",
                     "the host's call of line " + std::to_string(recordLocked(own).line) +
                         " waited " + std::to_string(timeoutMs) +
                         " ms for this call before it to begin: the plug-in still holds the "
                         "host's thread in the call before");
    }
    if (!done || difference_ || finished_ || firstUnbegun() > last) return false;
    index = firstUnbegun();
    call = recordLocked(index);
    return !difference_;
}

// A host thread's act waits until every call recorded before it has begun,
// and those that returned before it have returned, so that calls of several
// host threads overlap as they did. A platform call may be made under the
// plug-in's lock that another host thread's call needs: it waits for begins
// only.
void ReplayScript::holdForCallsBefore(TkLockGuard& held, size_t at, bool returns) {
    // And after the worker's acts recorded before it: the worker decides on
    // what the host's act then changes (a pending request it finds).
    waitWhileProgress(
        held, holdMs_,
        [&] { return difference_.has_value() || finished_ || nextNeededAct(at) >= at; },
        [&] { return workerCursor_; });
    if (lanes_.size() < 2) return;
    waitWhileProgress(
        held, holdMs_,
        [&] {
            return difference_.has_value() || finished_ ||
                   (returns ? callsReachedLocked(at, Reach::Returned) : firstUnbegun() > at);
        },
        [&] { return std::make_tuple(begunTo_, callsEnded_); });
}

void ReplayScript::endCall(size_t index, const std::string& returned) {
    TkLockGuard held(mutex_);
    const Record call = recordLocked(index);
    Lane& lane = lanes_[call.thread];
    lane.call = Record::kNone;
    if (lane.stops) stopPosted_ = true;
    ++callsEnded_;
    changed_.notifyAll();
    // Its id may go to another thread once it ends: the worker's, say.
    lanesByThread_.erase(GetCurrentThreadId());
    if (!difference_) {
        const size_t n = window_.size();
        const size_t end = lane.end;
        const size_t missing = nextActOf(lane.cursor, call.thread, end);
        if (missing < end) {
            const Record& r = recordLocked(missing);
            differLocked(r.line, r.text, "",
                         "the plug-in did not do this during " + callName(call) + " (line " +
                             std::to_string(call.line) + ")");
        } else if (!returned.empty() && end < n) {
            const Record& r = recordLocked(end);
            Record actual;
            std::string error;
            if (!parseRecordBody(returned, actual, error) || !sameRecord(actual, r)) {
                differLocked(r.line, r.text, returned, "the call's result differs");
            }
        }
    }
    releaseLocked();
}

bool ReplayScript::waitForWorker(size_t index, DWORD timeoutMs) {
    TkLockGuard held(mutex_);
    holdMs_ = timeoutMs;
    const bool done = waitWhileProgress(
        held, timeoutMs, [&] { return difference_.has_value() || nextNeededAct(index) >= index; },
        [&] { return workerCursor_; });
    if (!done && !difference_ && !stopped()) {
        const Record& missing = recordLocked(nextNeededAct(index));
        differLocked(missing.line, missing.text, "",
                     "the plug-in's worker did nothing of the recording's for " +
                         std::to_string(timeoutMs) +
                         " ms, and not this (before the host's call of line " +
                         std::to_string(recordLocked(index).line) + ")");
    }
    // Where the engine's order is not in an act (the worker stores a request
    // id, takes its mailbox, a host thread reads the service), the call
    // begins after the other threads' steps that came before it: never a
    // difference by itself, the acts that follow tell.
    if (done && !difference_) {
        waitWhileProgress(
            held, timeoutMs,
            [&] {
                return difference_.has_value() || finished_ ||
                       (otherLanesReachedLocked(recordLocked(index).thread, index) &&
                        workerSettledLocked(index) &&
                        callsReachedLocked(index, Reach::Returned));
            },
            [&] { return std::make_tuple(workerCursor_, matched_, callsEnded_, workerPhase_); });
        // Enabling and disabling take one lock: a call whose first act came
        // after another's return began after that return.
        waitWhileProgress(
            held, timeoutMs,
            [&] { return difference_.has_value() || finished_ || lifecycleClearLocked(index); },
            [&] { return std::make_tuple(callsEnded_, matched_); });
        const WorkerStep step = workerStepBeforeLocked(index);
        if (step.act != Record::kNone || step.settledAt != Record::kNone) {
            // The worker is not held for this call meanwhile.
            deferred_ = index;
            deferredStep_ = step;
            changed_.notifyAll();
            waitWhileProgress(
                held, timeoutMs,
                [&] { return difference_.has_value() || finished_ || deferralReachedLocked(); },
                [&] { return std::make_tuple(workerCursor_, matched_, callsEnded_, workerPhase_); });
            deferred_ = Record::kNone;
        }
    }
    releaseLocked();
    return done && !difference_;
}

void ReplayScript::finish() {
    TkLockGuard held(mutex_);
    finished_ = true;
}

size_t ReplayScript::matchLocked(const Record& actual, bool& repeated) {
    repeated = false;
    if (difference_ || finished_) return Record::kNone;
    if (onHostThread()) return matchHostLocked(actual);
    workerPhase_ = WorkerPhase::Acting;
    return matchWorkerLocked(actual, repeated);
}

size_t ReplayScript::matchHostLocked(const Record& actual) {
    const auto thread = lanesByThread_.find(GetCurrentThreadId());
    Lane* const lane = thread == lanesByThread_.end() ? nullptr : &lanes_[thread->second];
    if (lane == nullptr || lane->call == Record::kNone) {
        differLocked(summary_.last.line, "", actual.text,
                     "the plug-in did this outside any host call");
        return Record::kNone;
    }
    const Record& call = recordLocked(lane->call);
    const size_t at = nextActOf(lane->cursor, call.thread, lane->end);
    if (difference_) return Record::kNone;
    const size_t end = lane->end;
    if (at >= end) {
        const bool within = end < window_.size();
        differLocked(within ? recordLocked(end).line : summary_.last.line,
                     within ? recordLocked(end).text : "", actual.text,
                     "the plug-in did more during " + callName(call) + " (line " +
                         std::to_string(call.line) + ") than recorded");
        return Record::kNone;
    }
    const Record& r = recordLocked(at);
    if (!sameAct(r, actual) && !cookieRacedLocked(at, r, actual)) {
        differLocked(r.line, r.text, actual.text, "the plug-in did otherwise");
        return Record::kNone;
    }
    lane->cursor = at + 1;
    lane->progressed = true;
    ++matched_;
    changed_.notifyAll();
    return at;
}

size_t ReplayScript::matchWorkerLocked(const Record& actual, bool& repeated) {
    const size_t n = window_.size();
    size_t at = nextWorkerAct();
    // A stopped worker's acts end anywhere: what it did not do is skipped.
    if (at < n && window_.mark(at) != 0 && !sameAct(recordLocked(at), actual)) {
        at = scanLocked(at, n, [this](size_t i, const Record& r) {
            return isAct(r) && r.worker && window_.mark(i) == 0;
        });
    }
    const bool ahead = at >= unbegunForWorkerLocked();
    // Only a whole poll is let through: one that begins ahead of the host's
    // next call, or the rest of one that did.
    const bool startsPoll = actual.kind == "cmd" && actual.name == "CI_GET_STATE" && !inPoll_;
    const bool pollAhead = ahead && isPoll(actual) && !strict_ && (repeating_ || startsPoll);
    const bool readAhead = clockReadAhead(at, actual, ahead);
    inPoll_ = actual.kind == "cmd" && isPoll(actual);
    if (at < n && !pollAhead && !readAhead &&
        (sameAct(recordLocked(at), actual) || cookieRacedLocked(at, recordLocked(at), actual))) {
        workerPrevAct_ = workerLastAct_;
        workerLastAct_ = at;
        workerCursor_ = at + 1;
        // Inside the act until it is answered where the recording says.
        workerAnswer_ = isAct(recordLocked(at)) && recordLocked(at).kind != "os"
                            ? window_.partnerOf(at)
                            : at;
        repeating_ = false;
        ++matched_;
        noteWorkerMatchLocked(at);
        changed_.notifyAll();
        return at;
    }
    if (pollAhead || readAhead) {
        repeated = true;
        if (pollAhead) {
            repeating_ = true;
            ++repeated_;
        }
        return Record::kNone;
    }
    differWorkerLocked(at, actual, ahead);
    return Record::kNone;
}

bool ReplayScript::isClockRead(const Record& r) { return r.kind == "os" && r.name == "GetTickCount"; }

bool ReplayScript::sameAct(const Record& recorded, const Record& actual) {
    if (recorded.kind == "os" && recorded.name != "Sleep") {
        return actual.kind == recorded.kind && actual.name == recorded.name;
    }
    return sameRecord(recorded, actual);
}

// A read the recording's worker did not make before the host's next call
// (a cycle of the replayed worker's own, or a worker that began serving
// where the recorded one was stopped first): answered as the last.
bool ReplayScript::clockReadAhead(size_t at, const Record& actual, bool ahead) {
    return ahead && isClockRead(actual) && !(at < window_.size() && isClockRead(recordLocked(at)));
}

void ReplayScript::noteWorkerMatchLocked(size_t at) {
    const Record& r = recordLocked(at);
    if (isClockRead(r))
        lastWorkerRead_ = r;
    else
        lastWorkerRead_.reset();
}

void ReplayScript::differWorkerLocked(size_t at, const Record& actual, bool ahead) {
    // A next act beyond the window compares as none: it lies far ahead.
    const bool within = at < window_.size();
    const Record none;
    const Record& next = within ? recordLocked(at) : none;
    const auto givesUp = [](const Record& x) {
        return x.kind == "notify" && x.name == "StopSectionFilter";
    };
    // The read decided whether the request was given up: a give-up on one
    // side only is the read's difference.
    if (lastWorkerRead_ && (!within || givesUp(next) != givesUp(actual))) {
        const std::string said =
            within ? "'" + next.text + "' (line " + std::to_string(next.line) + ")" : "nothing";
        differLocked(lastWorkerRead_->line, lastWorkerRead_->text, actual.text,
                     "the plug-in's worker decided otherwise on the clock it read here: next, "
                     "the recording's did " + said + ", the replayed one what is shown replayed");
        return;
    }
    if (!within) {
        differLocked(summary_.last.line, "", actual.text,
                     "the plug-in's worker did more than recorded");
    } else {
        const Record& r = recordLocked(at);
        differLocked(r.line, r.text, actual.text,
                     ahead ? "the plug-in's worker did otherwise, before the host's next call"
                           : "the plug-in's worker did otherwise");
    }
}

bool ReplayScript::onReplayThread() const {
    TkLockGuard held(mutex_);
    return onHostThread();
}

void ReplayScript::setFast(bool fast) {
    TkLockGuard held(mutex_);
    fast_ = fast;
}

bool ReplayScript::fast() const {
    TkLockGuard held(mutex_);
    return fast_;
}

ReplayScript::WorkerWait ReplayScript::workerWait() {
    TkLockGuard held(mutex_);
    if (!recordsPlatform() || difference_ || finished_ || stopped()) return WorkerWait::AsAsked;
    const size_t at = nextWorkerAct();
    const bool read = at < window_.size() && isClockRead(recordLocked(at));
    const bool afterNextCall = read && at >= firstUnbegun();
    releaseLocked();
    if (!read) return WorkerWait::AsAsked;
    if (afterNextCall) return WorkerWait::UntilNextCall;
    if (!fast_) return WorkerWait::AsAsked;
    for (const auto& lane : lanes_) {
        if (lane.second.call != Record::kNone) return WorkerWait::AsAsked;
    }
    return WorkerWait::TimeOutNow;
}

ReplayScript::OsAnswer ReplayScript::platformCall(const std::string& body) {
    OsAnswer given;
    if (!recordsPlatform()) return given;
    Record actual;
    std::string error;
    const bool parsed = parseRecordBody(body, actual, error);
    TkLockGuard held(mutex_);
    given.recorded = true;
    given.value = lastClock_;
    if (!parsed) {
        differLocked(summary_.last.line, "", body, error);
        return given;
    }
    return answerPlatformLocked(held, actual);
}

// A creation the recording does not hold fails: after a difference the
// replay only ends, and a worker more would only be in its way.
ReplayScript::OsAnswer ReplayScript::answerPlatformLocked(TkLockGuard& held, Record actual) {
    OsAnswer given;
    given.recorded = true;
    const bool clock = isClockRead(actual);
    given.value = clock ? lastClock_ : 0;
    // Shown as a difference, a read says what a read the recording lacks gets.
    if (clock) actual.text = "os GetTickCount ms=" + std::to_string(lastClock_);
    bool repeated = false;
    const size_t at = matchLocked(actual, repeated);
    if (at == Record::kNone) {
        if (!onHostThread()) releaseWorkerLocked(held, at, Record::kNone);
        return given;
    }
    const Record& recorded = recordLocked(at);
    given.value = static_cast<uint32_t>(recorded.number(clock || recorded.name == "Sleep" ? "ms"
                                                                                         : "ok"));
    if (clock) lastClock_ = given.value;
    if (onHostThread()) {
        holdForCallsBefore(held, at, false);
        holdPostLocked(held, at);
    } else
        releaseWorkerLocked(held, at, Record::kNone);
    releaseLocked();
    return given;
}

ReplayScript::Answer ReplayScript::answerOf(const Record& done) const {
    Answer a;
    a.hr = static_cast<HRESULT>(static_cast<uint32_t>(done.number("hr")));
    a.outGiven = !done.isNull("out");
    a.out = done.bytes("out");
    a.returnedGiven = !done.isNull("returned");
    a.returned = done.number("returned");
    return a;
}

HRESULT ReplayScript::answer(const RecordedCommand& command, const CommandBlock& block) {
    const auto entered = std::chrono::steady_clock::now();
    Record actual;
    std::string error;
    const std::string text = commandRecord(command);
    parseRecordBody(text, actual, error);
    Answer given;
    given.hr = kReplayFailure;
    DWORD stall = 0;
    ReplayedCommand replayed;
    replayed.name = actual.name;
    std::function<void(const ReplayedCommand&)> observer;
    {
        TkLockGuard held(mutex_);
        replayed.worker = !onHostThread();
        bool repeated = false;
        const size_t at = error.empty() ? matchLocked(actual, repeated) : Record::kNone;
        if (at != Record::kNone && !replayed.worker) {
            holdForCallsBefore(held, at, true);
            holdPostLocked(held, at);
        }
        if (!error.empty()) differLocked(0, "", text, error);
        const size_t done = at != Record::kNone ? window_.partnerOf(at) : Record::kNone;
        refuseIfStuckLocked();
        if (at != Record::kNone) {
            const Record& asked = recordLocked(at);
            replayed.line = asked.line;
            // Without its answer (lost) the command fails.
            if (done != Record::kNone) {
                const Record& answer = recordLocked(done);
                given = answerOf(answer);
                stall = static_cast<DWORD>(std::max<int64_t>(answer.tMs - asked.tMs, 0));
                lastAnswer_[actual.name] = given;
            }
        } else if (repeated) {
            const auto last = lastAnswer_.find(actual.name);
            if (last != lastAnswer_.end()) {
                given = last->second;
            } else {
                differLocked(recordLocked(nextWorkerAct()).line, "", text,
                             "a poll the recording has no answer for yet");
            }
            replayed.repeated = true;
        }
        if (replayed.worker) releaseWorkerLocked(held, at, done);
        releaseLocked();
        observer = observer_;
    }
    stallUntil(entered + std::chrono::milliseconds(stall));
    if (given.outGiven && !given.out.empty() && block.OutBuffer != 0) {
        std::memcpy(address(block.OutBuffer), given.out.data(),
                    std::min<size_t>(given.out.size(), block.OutSize));
    }
    if (given.returnedGiven && block.BytesReturned != 0) {
        const auto returned = static_cast<uint32_t>(given.returned);
        std::memcpy(address(block.BytesReturned), &returned, sizeof returned);
    }
    replayed.tookMs = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - entered)
                                             .count());
    if (observer) observer(replayed);
    return given.hr;
}

// Copied before the worker's release: the window may let it go meanwhile.
std::optional<Record> ReplayScript::answeredLocked(TkLockGuard& held, const std::string& body) {
    const bool worker = !onHostThread();
    size_t at = Record::kNone;
    const size_t result = matchAnsweredLocked(held, body, at);
    std::optional<Record> given;
    if (result != Record::kNone) given = recordLocked(result);
    if (worker) releaseWorkerLocked(held, at, result);
    return given;
}

size_t ReplayScript::matchAnsweredLocked(TkLockGuard& held, const std::string& body, size_t& at) {
    Record actual;
    std::string error;
    if (!parseRecordBody(body, actual, error)) {
        differLocked(summary_.last.line, "", body, error);
        return Record::kNone;
    }
    bool repeated = false;
    at = matchLocked(actual, repeated);
    if (at == Record::kNone) return Record::kNone;
    const size_t result = window_.partnerOf(at);
    if (onHostThread()) {
        holdForCallsBefore(held, at, true);
        holdPostLocked(held, at);
    }
    refuseIfStuckLocked();
    return result;
}

int32_t ReplayScript::notify(const std::string& body) {
    TkLockGuard held(mutex_);
    const std::optional<Record> result = answeredLocked(held, body);
    const int32_t given = result ? static_cast<int32_t>(result->number("result")) : 0;
    releaseLocked();
    return given;
}

std::optional<Record> ReplayScript::ask(const std::string& body) {
    TkLockGuard held(mutex_);
    const std::optional<Record> given = answeredLocked(held, body);
    releaseLocked();
    return given;
}

void ReplayScript::askUnrecorded(const std::string& name) {
    Record actual;
    actual.kind = "ask";
    actual.name = name;
    actual.text = "ask " + name;
    TkLockGuard held(mutex_);
    // No recorded act is an ask of this name: it differs wherever it comes.
    bool repeated = false;
    matchLocked(actual, repeated);
}

std::optional<ReplayDifference> ReplayScript::difference() const {
    TkLockGuard held(mutex_);
    return difference_;
}

size_t ReplayScript::matched() const {
    TkLockGuard held(mutex_);
    return matched_;
}

size_t ReplayScript::repeated() const {
    TkLockGuard held(mutex_);
    return repeated_;
}

size_t ReplayScript::mostHeld() const {
    TkLockGuard held(mutex_);
    return window_.mostHeld();
}

void ReplayScript::setObserver(std::function<void(const ReplayedCommand&)> observer) {
    TkLockGuard held(mutex_);
    observer_ = std::move(observer);
}

ReplayCard::ReplayCard(ReplayScript& script) {
    card.setServer([this, &script](const RecordedCommand& command, const CommandBlock& block) {
        const HRESULT result = script.answer(command, block);
        // The script compares every command: the card's own log of them
        // would grow with the recording.
        card.clearCommands();
        return result;
    });
}

}  // namespace testkit
