#include "sim/replay_card.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "record/record_line.h"
#include "record/record_lines.h"
#include "sim/tk_thread.h"

namespace testkit {

namespace {

constexpr HRESULT kReplayFailure = static_cast<HRESULT>(0x80004005);
constexpr size_t kContextRecords = 3;
// Room for the longest command the card accepts, written out.
constexpr size_t kCommandText = 64 * 1024;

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

ReplayScript::ReplayScript(const Recording& recording, DWORD hostThread, bool strict)
    : recording_(recording), hostThread_(hostThread), strict_(strict) {
    index();
    for (const size_t call : hostCalls_) lanes_[recording_.records[call].thread];
    begun_.assign(hostCalls_.size(), false);
}

void ReplayScript::index() {
    const std::vector<Record>& r = recording_.records;
    const size_t n = r.size();
    nextHostAct_.assign(n + 1, n);
    nextWorkerAct_.assign(n + 1, n);
    nextCall_.assign(n + 1, n);
    for (size_t i = n; i-- > 0;) {
        nextHostAct_[i] = isAct(r[i]) && !r[i].worker ? i : nextHostAct_[i + 1];
        nextWorkerAct_[i] = isAct(r[i]) && r[i].worker ? i : nextWorkerAct_[i + 1];
        nextCall_[i] = r[i].kind == "recording" || r[i].kind == "call" ? i : nextCall_[i + 1];
    }
    retiring_.assign(n, false);
    bool retiring = false;
    for (size_t i = 0; i < n; ++i) {
        if (r[i].kind == "call" && (r[i].name == "Destroy" || r[i].name == "EnableCi")) {
            retiring = r[i].name == "Destroy" || r[i].number("enable") == 0;
        }
        retiring_[i] = retiring && isAct(r[i]) && r[i].worker;
    }
    nextNeededWorkerAct_.assign(n + 1, n);
    for (size_t i = n; i-- > 0;) {
        nextNeededWorkerAct_[i] =
            isAct(r[i]) && r[i].worker && !retiring_[i] ? i : nextNeededWorkerAct_[i + 1];
    }
    // A call without a return ends where the next begins; creation ends at
    // its created record.
    callEnd_.assign(n, n);
    size_t created = n;
    for (size_t i = n; i-- > 0;) {
        if (r[i].kind == "created") created = i;
        if (r[i].kind != "recording" && r[i].kind != "call") continue;
        hostCalls_.push_back(i);
        callEnd_[i] = r[i].partner != Record::kNone ? r[i].partner
                      : r[i].kind == "recording"    ? created
                                                    : nextCall_[i + 1];
    }
    std::reverse(hostCalls_.begin(), hostCalls_.end());
}

bool ReplayScript::isPoll(const Record& r) {
    if (r.kind == "cmd") return r.name == "CI_GET_STATE" || r.name == "CI_GET_MMI";
    return r.kind == "notify" &&
           (r.name == "OnCiStatus" || r.name == "OnMmiMenu" || r.name == "OnMmiEnquiry");
}

// The driver's own thread, and any thread while it makes a call. Under the lock.
bool ReplayScript::onHostThread() const {
    const DWORD self = GetCurrentThreadId();
    return self == hostThread_ || lanesByThread_.count(self) != 0;
}

size_t ReplayScript::nextActOf(size_t from, const std::string& thread) const {
    const size_t n = recording_.records.size();
    size_t i = nextAct(from, false);
    while (i < n && recording_.records[i].thread != thread) i = nextAct(i + 1, false);
    return i;
}

size_t ReplayScript::firstUnbegun() const {
    return unbegun_ < hostCalls_.size() ? hostCalls_[unbegun_] : recording_.records.size();
}

// Waits under the lock, for as long as something the recording holds is
// done within every `timeoutMs`; false without `until`.
template <class Until, class Progress>
bool ReplayScript::waitWhileProgress(TkLockGuard& held, DWORD timeoutMs, Until until,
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

bool ReplayScript::isAct(const Record& r) {
    return r.kind == "cmd" || r.kind == "notify" || r.kind == "os";
}

size_t ReplayScript::nextAct(size_t from, bool worker) const {
    const size_t n = recording_.records.size();
    if (from >= n) return n;
    return worker ? nextWorkerAct_[from] : nextHostAct_[from];
}

size_t ReplayScript::nextNeededAct(size_t from) const {
    const size_t n = recording_.records.size();
    return from >= n ? n : nextNeededWorkerAct_[from];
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
    const std::vector<Record>& r = recording_.records;
    // The lines before it in the file, as the user reads them there (two
    // threads may have written theirs out of turn); without a line of its
    // own, the last ones.
    std::vector<const Record*> before;
    for (const Record& x : r) {
        if (line != 0 && x.line >= line) continue;
        before.push_back(&x);
    }
    const size_t keep = std::min(kContextRecords, before.size());
    std::partial_sort(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(keep),
                      before.end(),
                      [](const Record* a, const Record* b) { return a->line > b->line; });
    for (size_t i = keep; i-- > 0;) {
        const Record& x = *before[i];
        d.context.push_back(std::to_string(x.line) + ": " + x.thread + " " + x.text);
    }
    difference_ = d;
    changed_.notifyAll();
}

void ReplayScript::beginCall(size_t index) {
    TkLockGuard held(mutex_);
    const std::string& thread = recording_.records[index].thread;
    lanesByThread_[GetCurrentThreadId()] = thread;
    Lane& lane = lanes_[thread];
    lane.call = index;
    lane.cursor = std::max(lane.cursor, index + 1);
    const auto at = std::lower_bound(hostCalls_.begin(), hostCalls_.end(), index);
    if (at != hostCalls_.end() && *at == index)
        begun_[static_cast<size_t>(at - hostCalls_.begin())] = true;
    while (unbegun_ < hostCalls_.size() && begun_[unbegun_]) ++unbegun_;
    upcoming_ = firstUnbegun();
    changed_.notifyAll();
}

bool ReplayScript::waitForTurn(size_t index, DWORD timeoutMs) {
    TkLockGuard held(mutex_);
    const bool done = waitWhileProgress(
        held, timeoutMs,
        [&] { return difference_.has_value() || finished_ || firstUnbegun() >= index; },
        [&] { return unbegun_; });
    if (!done && !difference_ && !stopped()) {
        const Record& waited = recording_.records[firstUnbegun()];
        differLocked(waited.line, waited.text, "",
                     "the host's call of line " + std::to_string(recording_.records[index].line) +
                         " waited " + std::to_string(timeoutMs) +
                         " ms for this call before it to begin: the plug-in still holds the "
                         "host's thread in the call before");
    }
    return done && !difference_ && !finished_;
}

// A host thread's act waits until every call recorded before it has begun,
// so that calls of several host threads overlap as they did.
void ReplayScript::holdForCallsBefore(TkLockGuard& held, size_t at) {
    if (lanes_.size() < 2) return;
    waitWhileProgress(
        held, holdMs_, [&] { return difference_.has_value() || finished_ || firstUnbegun() > at; },
        [&] { return unbegun_; });
}

void ReplayScript::endCall(size_t index, const std::string& returned) {
    TkLockGuard held(mutex_);
    const std::vector<Record>& r = recording_.records;
    const Record& call = r[index];
    Lane& lane = lanes_[call.thread];
    lane.call = Record::kNone;
    // Its id may go to another thread once it ends: the worker's, say.
    lanesByThread_.erase(GetCurrentThreadId());
    if (difference_) return;
    const size_t end = callEnd(index);
    const size_t missing = nextActOf(lane.cursor, call.thread);
    if (missing < end) {
        differLocked(r[missing].line, r[missing].text, "",
                     "the plug-in did not do this during " + call.kind + " " + call.name +
                         " (line " + std::to_string(call.line) + ")");
        return;
    }
    lane.cursor = std::max(lane.cursor, end);
    if (returned.empty() || end >= r.size()) return;
    Record actual;
    std::string error;
    if (!parseRecordBody(returned, actual, error) || !sameRecord(actual, r[end])) {
        differLocked(r[end].line, r[end].text, returned, "the call's result differs");
    }
}

bool ReplayScript::waitForWorker(size_t index, DWORD timeoutMs) {
    TkLockGuard held(mutex_);
    holdMs_ = timeoutMs;
    const bool done = waitWhileProgress(
        held, timeoutMs,
        [&] { return difference_.has_value() || nextNeededAct(workerCursor_) >= index; },
        [&] { return workerCursor_; });
    if (!done && !difference_ && !stopped()) {
        const Record& missing = recording_.records[nextNeededAct(workerCursor_)];
        differLocked(
            missing.line, missing.text, "",
            "the plug-in's worker did nothing of the recording's for " + std::to_string(timeoutMs) +
                " ms, and not this (before the host's call of line " +
                std::to_string(index < recording_.records.size() ? recording_.records[index].line
                                                                 : recording_.records.back().line) +
                ")");
    }
    return done && !difference_;
}

void ReplayScript::finish() {
    TkLockGuard held(mutex_);
    finished_ = true;
}

size_t ReplayScript::matchLocked(const Record& actual, bool& repeated) {
    repeated = false;
    if (difference_ || finished_) return Record::kNone;
    const std::vector<Record>& r = recording_.records;
    if (onHostThread()) {
        const auto thread = lanesByThread_.find(GetCurrentThreadId());
        Lane* const lane = thread == lanesByThread_.end() ? nullptr : &lanes_[thread->second];
        if (lane == nullptr || lane->call == Record::kNone) {
            differLocked(r.back().line, "", actual.text,
                         "the plug-in did this outside any host call");
            return Record::kNone;
        }
        const Record& call = r[lane->call];
        const size_t at = nextActOf(lane->cursor, call.thread);
        const size_t end = callEnd(lane->call);
        if (at >= end) {
            differLocked(end < r.size() ? r[end].line : r.back().line,
                         end < r.size() ? r[end].text : "", actual.text,
                         "the plug-in did more during " + call.kind + " " + call.name + " (line " +
                             std::to_string(call.line) + ") than recorded");
            return Record::kNone;
        }
        if (!sameAct(r[at], actual)) {
            differLocked(r[at].line, r[at].text, actual.text, "the plug-in did otherwise");
            return Record::kNone;
        }
        lane->cursor = at + 1;
        ++matched_;
        return at;
    }
    size_t at = nextAct(workerCursor_, true);
    // A stopped worker's acts end anywhere: what it did not do is skipped.
    if (at < r.size() && retiring_[at] && !sameAct(r[at], actual)) at = nextNeededAct(at);
    const bool ahead = at >= upcoming_;
    // Only a whole poll is let through: one that begins ahead of the host's
    // next call, or the rest of one that did.
    const bool startsPoll = actual.kind == "cmd" && actual.name == "CI_GET_STATE" && !inPoll_;
    const bool pollAhead = ahead && isPoll(actual) && !strict_ && (repeating_ || startsPoll);
    const bool readAhead = clockReadAhead(at, actual, ahead);
    inPoll_ = actual.kind == "cmd" && isPoll(actual);
    if (at < r.size() && !pollAhead && !readAhead && sameAct(r[at], actual)) {
        workerCursor_ = at + 1;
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
bool ReplayScript::clockReadAhead(size_t at, const Record& actual, bool ahead) const {
    const std::vector<Record>& r = recording_.records;
    return ahead && isClockRead(actual) && !(at < r.size() && isClockRead(r[at]));
}

void ReplayScript::noteWorkerMatchLocked(size_t at) {
    lastWorkerRead_ = isClockRead(recording_.records[at]) ? at : Record::kNone;
}

void ReplayScript::differWorkerLocked(size_t at, const Record& actual, bool ahead) {
    const std::vector<Record>& r = recording_.records;
    const std::string next = at < r.size() ? "'" + r[at].text + "' (line " +
                                                 std::to_string(r[at].line) + ")"
                                           : "nothing";
    const auto givesUp = [](const Record& x) {
        return x.kind == "notify" && x.name == "StopSectionFilter";
    };
    // The read decided whether the request was given up: a give-up on one
    // side only is the read's difference.
    if (lastWorkerRead_ != Record::kNone && (at >= r.size() || givesUp(r[at]) != givesUp(actual))) {
        const Record& read = r[lastWorkerRead_];
        differLocked(read.line, read.text, actual.text,
                     "the plug-in's worker decided otherwise on the clock it read here: next, "
                     "the recording's did " + next + ", the replayed one what is shown replayed");
        return;
    }
    if (at >= r.size()) {
        differLocked(r.back().line, "", actual.text, "the plug-in's worker did more than recorded");
    } else {
        differLocked(r[at].line, r[at].text, actual.text,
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

ReplayScript::WorkerWait ReplayScript::workerWait() const {
    TkLockGuard held(mutex_);
    const std::vector<Record>& r = recording_.records;
    const size_t at = nextAct(workerCursor_, true);
    if (!recordsPlatform() || difference_ || finished_ || stopped() || at >= r.size() ||
        !isClockRead(r[at])) {
        return WorkerWait::AsAsked;
    }
    if (at >= upcoming_) return WorkerWait::UntilNextCall;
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
        differLocked(recording_.records.back().line, "", body, error);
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
    if (at == Record::kNone) return given;
    const Record& recorded = recording_.records[at];
    if (onHostThread()) holdForCallsBefore(held, at);
    given.value = static_cast<uint32_t>(recorded.number(clock || recorded.name == "Sleep" ? "ms"
                                                                                         : "ok"));
    if (clock) lastClock_ = given.value;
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
    {
        TkLockGuard held(mutex_);
        replayed.worker = !onHostThread();
        bool repeated = false;
        const size_t at = error.empty() ? matchLocked(actual, repeated) : Record::kNone;
        if (at != Record::kNone && !replayed.worker) holdForCallsBefore(held, at);
        if (!error.empty()) differLocked(0, "", text, error);
        const std::vector<Record>& r = recording_.records;
        if (at != Record::kNone && r[at].partner != Record::kNone) {
            const Record& done = r[r[at].partner];
            given = answerOf(done);
            stall = static_cast<DWORD>(std::max<int64_t>(done.tMs - r[at].tMs, 0));
            lastAnswer_[actual.name] = given;
            replayed.line = r[at].line;
        } else if (at != Record::kNone) {
            replayed.line = r[at].line;  // its answer was lost: the command fails
        } else if (repeated) {
            const auto last = lastAnswer_.find(actual.name);
            if (last != lastAnswer_.end()) {
                given = last->second;
            } else {
                const size_t next = std::min(nextAct(workerCursor_, true), r.size() - 1);
                differLocked(r[next].line, "", text, "a poll the recording has no answer for yet");
            }
            replayed.repeated = true;
        }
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
    std::function<void(const ReplayedCommand&)> observer;
    {
        TkLockGuard held(mutex_);
        commands_.push_back(replayed);
        observer = observer_;
    }
    if (observer) observer(replayed);
    return given.hr;
}

int32_t ReplayScript::notify(const std::string& body) {
    Record actual;
    std::string error;
    const bool parsed = parseRecordBody(body, actual, error);
    TkLockGuard held(mutex_);
    if (!parsed) {
        differLocked(recording_.records.back().line, "", body, error);
        return 0;
    }
    bool repeated = false;
    const size_t at = matchLocked(actual, repeated);
    if (at == Record::kNone) return 0;
    if (onHostThread()) holdForCallsBefore(held, at);
    const size_t result = recording_.records[at].partner;
    return result == Record::kNone
               ? 0
               : static_cast<int32_t>(recording_.records[result].number("result"));
}

std::optional<ReplayDifference> ReplayScript::difference() const {
    TkLockGuard held(mutex_);
    return difference_;
}

std::vector<ReplayedCommand> ReplayScript::commands() const {
    TkLockGuard held(mutex_);
    return commands_;
}

size_t ReplayScript::matched() const {
    TkLockGuard held(mutex_);
    return matched_;
}

size_t ReplayScript::repeated() const {
    TkLockGuard held(mutex_);
    return repeated_;
}

void ReplayScript::setObserver(std::function<void(const ReplayedCommand&)> observer) {
    TkLockGuard held(mutex_);
    observer_ = std::move(observer);
}

ReplayCard::ReplayCard(ReplayScript& script) {
    card.setServer([&script](const RecordedCommand& command, const CommandBlock& block) {
        return script.answer(command, block);
    });
}

}  // namespace testkit
