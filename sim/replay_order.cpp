// The order of a replay's threads where the plug-in's steps between its
// acts decide what follows: see "The order of threads" in record/FORMAT.md.
// Every wait here is bounded by the replay's time-out and is never a
// difference by itself; what the plug-in then does is compared as always.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "sim/replay_card.h"

namespace testkit {

namespace {

// Where a notification's record names the service (its cookie).
constexpr size_t kCookieAt = 4;
constexpr size_t kCookieSize = 13;
// How far after its wake a worker's first act is looked for.
constexpr size_t kWakeToAct = 256;

}  // namespace

bool ReplayScript::stopsWorker(const Record& call) {
    return call.kind == "call" &&
           (call.name == "Destroy" || (call.name == "EnableCi" && call.number("enable") == 0));
}

bool ReplayScript::withdraws(const Record& call) {
    return stopsWorker(call) ||
           (call.kind == "call" && (call.name == "SetService" || call.name == "ResetService"));
}

bool ReplayScript::lifecycleClearLocked(size_t index) {
    const auto orders = [](const Record& r) {
        return r.kind == "call" && (r.name == "EnableCi" || r.name == "Destroy");
    };
    const Record& call = recordLocked(index);
    if (!orders(call)) return true;
    const size_t end = std::min(callEndLocked(index), window_.size());
    const size_t first = nextActOf(index + 1, call.thread, end);
    const size_t mark = std::min(first, end);
    for (const auto& lane : lanes_) {
        const Lane& l = lane.second;
        if (lane.first == call.thread || l.call == Record::kNone) continue;
        if (l.end < mark && orders(recordLocked(l.call))) return false;
    }
    return true;
}

// The acts the other host threads made before this call: a host record
// (a status's cookie, say) is read just before its act.
bool ReplayScript::otherLanesReachedLocked(const std::string& own, size_t index) {
    for (const auto& lane : lanes_) {
        if (lane.first == own || lane.second.call == Record::kNone) continue;
        const size_t limit = std::min(lane.second.end, index);
        if (nextActOf(lane.second.cursor, lane.first, limit) < limit) return false;
    }
    return true;
}

// A worker answered before this call was recorded to begin has gone on to
// its next wait or act: what it does right after an act (store the id the
// host gave it) came first.
bool ReplayScript::workerSettledLocked(size_t index) const {
    return stopping_ || workerPhase_ == WorkerPhase::Resting || workerAnswer_ == Record::kNone ||
           workerAnswer_ > index || (workerHeldFor_ != Record::kNone && index <= workerHeldFor_);
}

bool ReplayScript::deferralReachedLocked() const {
    const WorkerStep& step = deferredStep_;
    return (step.act == Record::kNone || workerCursor_ > step.act) &&
           (step.settledAt == Record::kNone || workerSettledLocked(step.settledAt));
}

// The first call not begun, as the worker sees it: a call that waits for
// the worker to get somewhere counts as begun until it has got there.
size_t ReplayScript::unbegunForWorkerLocked() {
    const size_t first = firstUnbegun();
    if (first != deferred_ || deferralReachedLocked()) return first;
    return scanLocked(first + 1, window_.size(), [](size_t, const Record& r) { return isCall(r); });
}

bool ReplayScript::callsReachedLocked(size_t at, Reach reach) {
    if (at == kBeyond) return true;
    const bool worker = reach != Reach::Returned;
    const size_t first = worker ? unbegunForWorkerLocked() : firstUnbegun();
    if (first == kBeyond ? at >= window_.size() : first < at) return false;
    for (const auto& lane : lanes_) {
        const Lane& l = lane.second;
        if (l.call == Record::kNone || l.call >= at) continue;
        // Its acts recorded before: a host thread's stop of a request, say.
        const size_t limit = std::min(l.end, at);
        if (nextActOf(l.cursor, lane.first, limit) < limit) return false;
        if (worker && l.stops) {
            if (reach == Reach::StopPosted && !l.waited) return false;
            continue;
        }
        if (worker && l.call == postHeldCall_) continue;
        if (l.end < at) return false;
    }
    return true;
}

// Bounded, and never a difference: what the plug-in then does tells.
void ReplayScript::holdUntilCallsReached(TkLockGuard& held, size_t at, Reach reach) {
    waitWhileProgress(
        held, holdMs_,
        [&] {
            return difference_.has_value() || finished_ ||
                   (stopPosted_ && reach != Reach::Returned) || callsReachedLocked(at, reach);
        },
        [&] { return std::make_tuple(begunTo_, callsEnded_, matched_); });
}

ReplayScript::Lane* ReplayScript::ownLaneLocked(std::string* name) {
    const auto thread = lanesByThread_.find(GetCurrentThreadId());
    if (thread == lanesByThread_.end()) return nullptr;
    if (name != nullptr) *name = thread->second;
    return &lanes_[thread->second];
}

void ReplayScript::hostWaits() {
    TkLockGuard held(mutex_);
    Lane* const own = ownLaneLocked(nullptr);
    if (own == nullptr) return;
    Lane& lane = *own;
    lane.waited = true;
    lane.progressed = true;
    if (lane.stops) stopPosted_ = true;
    changed_.notifyAll();
}

void ReplayScript::hostWaitEnds() {
    TkLockGuard held(mutex_);
    std::string name;
    const Lane* const own = ownLaneLocked(&name);
    if (own == nullptr || !own->stops || own->call == Record::kNone) return;
    const size_t end = own->end;
    waitWhileProgress(
        held, holdMs_,
        [&] {
            return difference_.has_value() || finished_ || otherLanesReachedLocked(name, end);
        },
        [&] { return std::make_tuple(matched_, callsEnded_, begunTo_); });
}

void ReplayScript::hostLocks() {
    TkLockGuard held(mutex_);
    Lane* const own = ownLaneLocked(nullptr);
    if (own == nullptr) return;
    Lane& lane = *own;
    if (lane.locked) return;  // its first lock is the one after the withdrawal
    lane.locked = true;
    changed_.notifyAll();
    if (lane.call == Record::kNone || lane.call != lockHeldCall_) return;
    const size_t after = lockHeldFor_;
    lockHeldCall_ = Record::kNone;
    waitWhileProgress(
        held, holdMs_, [&] { return difference_.has_value() || finished_ || workerCursor_ > after; },
        [&] { return std::make_tuple(workerCursor_, matched_, callsEnded_); });
}

void ReplayScript::holdWorkerWake() {
    TkLockGuard held(mutex_);
    workerPhase_ = WorkerPhase::Resting;
    changed_.notifyAll();
    if (difference_ || finished_ || stopped()) return;
    holdUntilCallsReached(held, nextWorkerAct(), Reach::StopPosted);
    releaseLocked();
}

void ReplayScript::workerWoke() {
    TkLockGuard held(mutex_);
    workerPhase_ = WorkerPhase::Running;
    workerAnswer_ = Record::kNone;
}

size_t ReplayScript::nextWorkerActAfterLocked(size_t from, bool skipPlatform, size_t limit) {
    return scanLocked(from, limit, [skipPlatform](size_t, const Record& r) {
        return isAct(r) && r.worker && !(skipPlatform && r.kind == "os");
    });
}

// The worker's step after the host gave it request `N`: stored, and the
// host's withdrawal count read. Where the recording's worker then stopped
// `N` itself, a withdrawal came between its count read (just before it
// asked) and the store: kNone when it did not.
size_t ReplayScript::racedStopLocked(size_t start) {
    const size_t n = window_.size();
    if (start >= n) return Record::kNone;
    const Record& asked = recordLocked(start);
    if (asked.kind != "notify" || asked.name != "StartSectionFilter") return Record::kNone;
    const size_t answer = window_.partnerOf(start);
    if (answer == Record::kNone || answer >= n) return Record::kNone;
    const int64_t id = recordLocked(answer).number("result");
    if (id < 0) return Record::kNone;
    const size_t next = nextWorkerActAfterLocked(answer + 1, false, n);
    if (next >= n) return Record::kNone;
    const Record& stop = recordLocked(next);
    const bool raced =
        stop.kind == "notify" && stop.name == "StopSectionFilter" && stop.number("request") == id;
    return raced ? next : Record::kNone;
}

// The withdrawing call that raced the request `start` began: recorded
// between the request and the worker's stop, or the one that waited for
// the worker to ask (raceCall_).
size_t ReplayScript::withdrawalRacedLocked(size_t start) {
    const size_t stop = racedStopLocked(start);
    if (stop == Record::kNone) return Record::kNone;
    if (raceCall_ != Record::kNone && raceCall_ < start) {
        const size_t call = raceCall_;
        raceCall_ = Record::kNone;
        return call;
    }
    const size_t call =
        scanLocked(start + 1, stop, [](size_t, const Record& r) { return withdraws(r); });
    if (call < stop) return call;
    // Else one begun before the request, after the worker's act before it:
    // the last, whether or not that call has come to wait for the request.
    size_t before = Record::kNone;
    if (workerPrevAct_ != Record::kNone) {
        scanLocked(workerPrevAct_ + 1, start, [&](size_t i, const Record& r) {
            if (withdraws(r)) before = i;
            return false;
        });
    }
    return before;
}

// After sending a CA PMT the worker stops the request it finds: where a
// withdrawing call recorded after the send and before the worker's next act
// stopped one itself, the call's withdrawal came first. Returns that call.
size_t ReplayScript::stopOvertakenLocked(size_t at, size_t answer) {
    const size_t n = window_.size();
    if (answer == Record::kNone || answer >= n) return Record::kNone;
    const Record& sent = recordLocked(at);
    if (sent.kind != "cmd" || sent.name != "CI_SEND_PMT") return Record::kNone;
    const size_t next = nextWorkerActAfterLocked(answer + 1, false, n);
    const size_t call =
        scanLocked(answer + 1, std::min(next, n), [](size_t, const Record& r) { return withdraws(r); });
    if (call >= std::min(next, n)) return Record::kNone;
    const std::string thread = recordLocked(call).thread;
    const size_t end = window_.partnerOf(call);
    const size_t limit = std::min(end == Record::kNone ? n : end, n);
    const size_t stop = scanLocked(call + 1, limit, [&](size_t, const Record& r) {
        return !r.worker && r.thread == thread && r.kind == "notify" &&
               r.name == "StopSectionFilter";
    });
    return stop < limit ? call : Record::kNone;
}

// A withdrawing call begun before the send whose stop is recorded between
// the send's answer and the worker's next act withdrew before the worker
// went on: the call is the one under way on the stop's thread.
size_t ReplayScript::stopDuringSendLocked(size_t at, size_t answer) {
    const size_t n = window_.size();
    if (answer == Record::kNone || answer >= n) return Record::kNone;
    const Record& sent = recordLocked(at);
    if (sent.kind != "cmd" || sent.name != "CI_SEND_PMT") return Record::kNone;
    const size_t next = std::min(nextWorkerActAfterLocked(answer + 1, false, n), n);
    const size_t stop = scanLocked(answer + 1, next, [](size_t, const Record& r) {
        return !r.worker && r.kind == "notify" && r.name == "StopSectionFilter";
    });
    if (stop >= next) return Record::kNone;
    const std::string thread = recordLocked(stop).thread;
    size_t call = Record::kNone;
    scanLocked(window_.base(), stop, [&](size_t i, const Record& r) {
        if (r.kind == "call" && r.thread == thread) call = i;
        return false;
    });
    return call != Record::kNone && call < at && withdraws(recordLocked(call)) ? call
                                                                               : Record::kNone;
}

// What the worker did at once, before a call, that no act shows: the
// recording tells by what followed (see the three below). Returns the
// worker's act the call waits for before it begins.
ReplayScript::WorkerStep ReplayScript::workerStepBeforeLocked(size_t index) {
    const Record& call = recordLocked(index);
    if (call.kind != "call") return {};
    const size_t end = std::min(callEndLocked(index), window_.size());
    const size_t unserved = unservedPostLocked(index, call, end);
    if (withdraws(call)) {
        const size_t asked = racedWithdrawalLocked(index, end);
        if (asked != Record::kNone) return {asked, Record::kNone};
        const WorkerStep found = stopFindsPendingLocked(index, call.thread, end);
        if (found.act != Record::kNone || found.settledAt != Record::kNone) return found;
        const size_t taken = workerStopsFirstLocked(index, call.thread, end);
        if (taken != Record::kNone) return {taken, Record::kNone};
    }
    return {unserved, Record::kNone};
}

// A withdrawal that the worker's request raced came after the worker read
// the withdrawal count, just before it asked: the call begins once it has
// asked, and the worker is given its id once the call has withdrawn. The
// last withdrawal before the request is the one.
size_t ReplayScript::racedWithdrawalLocked(size_t index, size_t end) {
    const size_t asked = nextWorkerActAfterLocked(index + 1, true, end);
    if (asked >= end) return Record::kNone;
    const size_t later =
        scanLocked(index + 1, asked, [](size_t, const Record& r) { return withdraws(r); });
    if (later < asked || racedStopLocked(asked) == Record::kNone) return Record::kNone;
    raceCall_ = index;
    return asked;
}

// A withdrawal takes the request just before it stops it: the worker's acts
// recorded before that stop found it still pending, and what the worker did
// after the last of them (the id stored) came first too.
ReplayScript::WorkerStep ReplayScript::stopFindsPendingLocked(size_t index,
                                                              const std::string& thread,
                                                              size_t end) {
    const size_t first = nextActOf(index + 1, thread, end);
    if (first >= end) return {};
    const Record& stop = recordLocked(first);
    if (stop.kind != "notify" || stop.name != "StopSectionFilter") return {};
    size_t before = Record::kNone;
    bool answered = false;  // the worker was given an id after the call began
    scanLocked(index + 1, first, [&](size_t i, const Record& r) {
        if (isAct(r) && r.worker) before = i;
        answered = answered || (r.worker && r.kind == "notified" && r.name == "StartSectionFilter");
        return false;
    });
    if (before == Record::kNone && !answered) return {};
    // After a send the worker stops what it finds: the withdrawal comes
    // before that, once the send is under way.
    if (before != Record::kNone && recordLocked(before).name == "CI_SEND_PMT") {
        return {before, Record::kNone};
    }
    return {before, first};
}

// A clock read at a wake, with a call that stops the worker recorded after
// it and before the worker's next act: the stop was posted before the
// worker took its mailbox, and it took the stop. Returns that call.
size_t ReplayScript::stopAfterWakeLocked(size_t at) {
    const size_t n = window_.size();
    if (!isClockRead(recordLocked(at))) return Record::kNone;
    const size_t next = nextWorkerActAfterLocked(at + 1, false, n);
    const size_t call = scanLocked(at + 1, std::min(next, n),
                                   [](size_t, const Record& r) { return isCall(r); });
    if (call >= std::min(next, n) || !stopsWorker(recordLocked(call))) return Record::kNone;
    // The worker did nothing more during the stop: what it read the clock
    // for was no request given up.
    return next >= std::min(callEndLocked(call), n) ? call : Record::kNone;
}

// A worker that stopped a request during a withdrawing call that stopped
// none before it took the id first: the call withdraws once it has.
size_t ReplayScript::workerStopsFirstLocked(size_t index, const std::string& thread, size_t end) {
    const size_t next = nextWorkerActAfterLocked(index + 1, true, end);
    if (next >= end) return Record::kNone;
    const Record& stop = recordLocked(next);
    if (stop.kind != "notify" || stop.name != "StopSectionFilter") return Record::kNone;
    // An id given to the worker during the call is a raced request's.
    const size_t own = scanLocked(index + 1, next, [&](size_t, const Record& r) {
        return (!r.worker && r.thread == thread && r.kind == "notify" &&
                r.name == "StopSectionFilter") ||
               (r.worker && r.kind == "notified" && r.name == "StartSectionFilter");
    });
    return own < next ? Record::kNone : next;
}

// A post the worker did not serve although it acted during the call (its
// act serves another command) came after the worker took its mailbox. The
// post is the call's last step: its last act waits for the worker's (the
// rest of the call, a withdrawal's stop, keeps its place), or, without
// one, its begin. Opening the MMI posts its state read only over a command
// the worker has taken: it too looks after the worker's take.
size_t ReplayScript::unservedPostLocked(size_t index, const Record& call, size_t end) {
    const char* posted = call.name == "OnSection" ? "CI_SEND_PMT"
                         : call.name == "SetService" && call.number("apply") != 0
                             ? "StartSectionFilter"
                         : call.name == "OpenMmi" ? "CI_GET_STATE"
                                                  : nullptr;
    if (posted == nullptr || window_.partnerOf(index) == Record::kNone) return Record::kNone;
    // The worker acted during the call, or woke during it (its clock read)
    // and acted after.
    const size_t n = window_.size();
    const size_t woke = nextWorkerActAfterLocked(index + 1, false, end);
    if (woke >= end) return Record::kNone;
    const size_t served = nextWorkerActAfterLocked(woke, true, std::min(woke + kWakeToAct, n));
    if (served >= std::min(woke + kWakeToAct, n)) return Record::kNone;
    const Record& act = recordLocked(served);
    const bool known = act.name == "CI_SEND_PMT" || act.name == "CI_GET_STATE" ||
                       act.name == "StartSectionFilter";
    if (!known || act.name == posted) return Record::kNone;
    // Opening the MMI does not displace a command not yet taken: its post
    // came after the take only if the worker served it next.
    if (call.name == "OpenMmi" && !servesStateNextLocked(served)) return Record::kNone;
    size_t last = Record::kNone;
    scanLocked(index + 1, end, [&](size_t i, const Record& r) {
        if (isAct(r) && !r.worker && r.thread == call.thread) last = i;
        return false;
    });
    if (last == Record::kNone) {
        // Its begin waits only where no other call came between: what the
        // worker then served may be that call's post.
        const size_t other =
            scanLocked(index + 1, served, [](size_t, const Record& r) { return isCall(r); });
        return other < served ? Record::kNone : served;
    }
    postHeldAt_ = last;
    postHeldFor_ = served;
    return Record::kNone;
}

bool ReplayScript::servesStateNextLocked(size_t served) {
    const size_t limit = std::min(served + 2 * kWakeToAct, window_.size());
    const size_t wake = nextWorkerActAfterLocked(served + 1, false, limit);
    if (wake >= limit || !isClockRead(recordLocked(wake))) return false;
    const size_t next = nextWorkerActAfterLocked(wake, true, limit);
    return next < limit && recordLocked(next).name == "CI_GET_STATE";
}

// A host thread's act after which its call posts what the worker must not
// have taken yet: given back once the worker has acted.
void ReplayScript::holdPostLocked(TkLockGuard& held, size_t at) {
    if (at != postHeldAt_) return;
    const size_t after = postHeldFor_;
    postHeldAt_ = Record::kNone;
    // The worker is not held for this call's return meanwhile.
    const Lane* const own = ownLaneLocked(nullptr);
    postHeldCall_ = own != nullptr ? own->call : Record::kNone;
    changed_.notifyAll();
    struct Clear {
        size_t& call;
        ~Clear() { call = Record::kNone; }
    } clear{postHeldCall_};
    waitWhileProgress(
        held, holdMs_, [&] { return difference_.has_value() || finished_ || workerCursor_ > after; },
        [&] { return std::make_tuple(workerCursor_, matched_, callsEnded_); });
}

// An act of the worker's is given back once the calls recorded before its
// answer have got there; one that a withdrawal raced once that call has
// made its withdrawal.
void ReplayScript::releaseWorkerLocked(TkLockGuard& held, size_t at, size_t answer) {
    if (at == Record::kNone) {  // not the recording's act: nothing to order it by
        workerPhase_ = WorkerPhase::Running;
        return;
    }
    // Read before the wait: the window may let the act go meanwhile.
    size_t raced = withdrawalRacedLocked(at);
    if (raced != Record::kNone && stopsWorker(recordLocked(raced))) {
        // Set before any wait: the stop cannot begin before this act was matched.
        lockHeldCall_ = raced;
        lockHeldFor_ = racedStopLocked(at);
    }
    if (raced == Record::kNone) raced = stopOvertakenLocked(at, answer);
    if (raced == Record::kNone) raced = stopDuringSendLocked(at, answer);
    // A stop is awaited until it is posted, not only until it has withdrawn.
    const size_t stop = raced == Record::kNone ? stopAfterWakeLocked(at) : Record::kNone;
    if (stop != Record::kNone) raced = stop;
    const std::string thread = raced != Record::kNone ? recordLocked(raced).thread : "";
    holdUntilCallsReached(held, answer != Record::kNone ? answer : at, Reach::StopBegun);
    if (raced != Record::kNone) {
        workerHeldFor_ = raced;
        changed_.notifyAll();
        waitWhileProgress(
            held, holdMs_,
            [&] {
                const Lane& lane = lanes_[thread];
                const bool got = stop != Record::kNone ? lane.waited : lane.progressed || lane.locked;
                return difference_.has_value() || finished_ ||
                       (begunTo_ > raced && (lane.call != raced || got));
            },
            [&] { return std::make_tuple(begunTo_, callsEnded_, matched_); });
    }
    workerHeldFor_ = Record::kNone;
    workerPhase_ = WorkerPhase::Running;
    workerAnswer_ = answer != Record::kNone ? answer : at;
    changed_.notifyAll();
}

// A record that names the service by its cookie, built while another host
// thread set a new service, may carry either one: the engine copies the
// service under its lock, and which came first is no act's.
bool ReplayScript::cookieRacedLocked(size_t at, const Record& recorded, const Record& actual) {
    const bool named = recorded.kind == "notify" &&
                       (recorded.name == "OnCiStatus" || recorded.name == "OnMmiMenu" ||
                        recorded.name == "OnMmiEnquiry");
    if (!named || actual.kind != recorded.kind || actual.name != recorded.name) return false;
    std::vector<uint8_t> a = recorded.bytes("rec");
    std::vector<uint8_t> b = actual.bytes("rec");
    if (a.size() != b.size() || a.size() < kCookieAt + kCookieSize) return false;
    std::fill(a.begin() + kCookieAt, a.begin() + kCookieAt + kCookieSize, 0);
    std::fill(b.begin() + kCookieAt, b.begin() + kCookieAt + kCookieSize, 0);
    if (a != b) return false;
    const std::string own = recorded.worker ? std::string() : recorded.thread;
    for (const auto& lane : lanes_) {
        const Lane& l = lane.second;
        if (lane.first == own || !l.setsService) continue;
        const bool underWay = l.call != Record::kNone;
        const bool overlapped = l.last != Record::kNone && l.last < at && at < l.end;
        if (underWay || overlapped) return true;
    }
    return false;
}

}  // namespace testkit
