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
    : recording_(recording), hostThread_(hostThread), strict_(strict) {}

std::vector<size_t> ReplayScript::hostCalls() const {
    std::vector<size_t> calls;
    const std::vector<Record>& r = recording_.records;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i].kind == "recording" || r[i].kind == "call") calls.push_back(i);
    }
    return calls;
}

bool ReplayScript::isPoll(const Record& r) {
    if (r.kind == "cmd") return r.name == "CI_GET_STATE" || r.name == "CI_GET_MMI";
    return r.kind == "notify" &&
           (r.name == "OnCiStatus" || r.name == "OnMmiMenu" || r.name == "OnMmiEnquiry");
}

bool ReplayScript::onHostThread() const { return GetCurrentThreadId() == hostThread_; }

bool ReplayScript::isAct(const Record& r) const { return r.kind == "cmd" || r.kind == "notify"; }

// Where the host records of a call end: its return, creation's created
// record, or (a call without a return) the next call.
size_t ReplayScript::callEnd(size_t call) const {
    const std::vector<Record>& r = recording_.records;
    if (r[call].partner != Record::kNone) return r[call].partner;
    for (size_t i = call + 1; i < r.size(); ++i) {
        if ((call == 0 && r[i].kind == "created") || (call != 0 && r[i].kind == "call")) return i;
    }
    return r.size();
}

size_t ReplayScript::nextAct(size_t from, bool worker) const {
    const std::vector<Record>& r = recording_.records;
    for (size_t i = from; i < r.size(); ++i) {
        if (isAct(r[i]) && r[i].worker == worker) return i;
    }
    return r.size();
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
    const auto at =
        std::find_if(r.begin(), r.end(), [&](const Record& x) { return x.line >= line; });
    for (auto it = at - std::min<std::ptrdiff_t>(kContextRecords, at - r.begin()); it != at; ++it) {
        d.context.push_back(std::to_string(it->line) + ": " + (it->worker ? "worker " : "host ") +
                            it->text);
    }
    difference_ = d;
    changed_.notifyAll();
}

void ReplayScript::beginCall(size_t index) {
    TkLockGuard held(mutex_);
    call_ = index;
    hostCursor_ = std::max(hostCursor_, index + 1);
    const std::vector<size_t> calls = hostCalls();
    const auto next = std::upper_bound(calls.begin(), calls.end(), index);
    nextCall_ = next == calls.end() ? recording_.records.size() : *next;
    changed_.notifyAll();
}

void ReplayScript::endCall(size_t index, const std::string& returned) {
    TkLockGuard held(mutex_);
    call_ = Record::kNone;
    if (difference_) return;
    const std::vector<Record>& r = recording_.records;
    const Record& call = r[index];
    const size_t end = callEnd(index);
    const size_t missing = nextAct(hostCursor_, false);
    if (missing < end) {
        differLocked(r[missing].line, r[missing].text, "",
                     "the plug-in did not do this during " + call.kind + " " + call.name +
                         " (line " + std::to_string(call.line) + ")");
        return;
    }
    hostCursor_ = std::max(hostCursor_, end);
    if (returned.empty() || end >= r.size()) return;
    Record actual;
    std::string error;
    if (!parseRecordBody(returned, actual, error) || !sameRecord(actual, r[end])) {
        differLocked(r[end].line, r[end].text, returned, "the call's result differs");
    }
}

bool ReplayScript::waitForWorker(size_t index, DWORD timeoutMs) {
    TkLockGuard held(mutex_);
    const bool done = changed_.waitFor(held, timeoutMs, [&] {
        return difference_.has_value() || nextAct(workerCursor_, true) >= index;
    });
    if (!done && !difference_) {
        const Record& missing = recording_.records[nextAct(workerCursor_, true)];
        differLocked(
            missing.line, missing.text, "",
            "the plug-in's worker did not do this within " + std::to_string(timeoutMs) +
                " ms (before the host's call of line " +
                std::to_string(index < recording_.records.size() ? recording_.records[index].line
                                                                 : recording_.records.back().line) +
                ")");
    }
    return !difference_;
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
        if (call_ == Record::kNone) {
            differLocked(r.back().line, "", actual.text,
                         "the plug-in did this outside any host call");
            return Record::kNone;
        }
        const size_t at = nextAct(hostCursor_, false);
        const size_t end = callEnd(call_);
        if (at >= end) {
            differLocked(end < r.size() ? r[end].line : r.back().line,
                         end < r.size() ? r[end].text : "", actual.text,
                         "the plug-in did more during " + r[call_].kind + " " + r[call_].name +
                             " (line " + std::to_string(r[call_].line) + ") than recorded");
            return Record::kNone;
        }
        if (!sameRecord(r[at], actual)) {
            differLocked(r[at].line, r[at].text, actual.text, "the plug-in did otherwise");
            return Record::kNone;
        }
        hostCursor_ = at + 1;
        ++matched_;
        return at;
    }
    const size_t at = nextAct(workerCursor_, true);
    const bool ahead = at >= nextCall_;
    // Only a whole poll is let through: one that begins ahead of the host's
    // next call, or the rest of one that did.
    const bool startsPoll = actual.kind == "cmd" && actual.name == "CI_GET_STATE" && !inPoll_;
    const bool tolerated = ahead && isPoll(actual) && !strict_ && (repeating_ || startsPoll);
    inPoll_ = actual.kind == "cmd" && isPoll(actual);
    if (at < r.size() && !tolerated && sameRecord(r[at], actual)) {
        workerCursor_ = at + 1;
        repeating_ = false;
        ++matched_;
        changed_.notifyAll();
        return at;
    }
    if (tolerated) {
        repeated = true;
        repeating_ = true;
        ++repeated_;
        return Record::kNone;
    }
    if (at >= r.size()) {
        differLocked(r.back().line, "", actual.text, "the plug-in's worker did more than recorded");
    } else {
        differLocked(r[at].line, r[at].text, actual.text,
                     ahead ? "the plug-in's worker did otherwise, before the host's next call"
                           : "the plug-in's worker did otherwise");
    }
    return Record::kNone;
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
    replayed.worker = !onHostThread();
    {
        TkLockGuard held(mutex_);
        bool repeated = false;
        const size_t at = error.empty() ? matchLocked(actual, repeated) : Record::kNone;
        if (!error.empty()) differLocked(0, "", text, error);
        const std::vector<Record>& r = recording_.records;
        if (at != Record::kNone && r[at].partner != Record::kNone) {
            const Record& done = r[r[at].partner];
            given = answerOf(done);
            stall = static_cast<DWORD>(done.tMs - r[at].tMs);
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
    // A sleep may end a tick early: the stall lasts at least as recorded.
    const auto due = entered + std::chrono::milliseconds(stall);
    for (auto now = entered; now < due; now = std::chrono::steady_clock::now()) {
        tkSleep(static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
    }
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
