/*
 * Turns each plug-in call into a HostCall and keeps it in a log that tests query or wait on. An
 * entry point fills in the call, recordLocked numbers it, checks it and appends it under the one
 * mutex, and the entry's hook runs after that mutex is released. Each append wakes the waiters,
 * which test the log again under the same mutex. Queries return copies, so a test can go through
 * them while the plug-in keeps calling.
 */
#include "sim/recording_host.h"

#include <algorithm>
#include <utility>

#include "sim/record_queries.h"
#include "sim/tk_sequence.h"

namespace testkit {

const char* entryName(HostEntry entry) {
    switch (entry) {
        case HostEntry::Reserved0:
            return "Reserved0";
        case HostEntry::StartSectionFilter:
            return "StartSectionFilter";
        case HostEntry::StopSectionFilter:
            return "StopSectionFilter";
        case HostEntry::OnMmiMenu:
            return "OnMmiMenu";
        case HostEntry::OnMmiEnquiry:
            return "OnMmiEnquiry";
        case HostEntry::OnCiStatus:
            return "OnCiStatus";
    }
    // Reached only by a value cast from outside the enum.
    return "unknown entry";
}

RecordingHost::RecordingHost() = default;

HostCall RecordingHost::begin(HostEntry entry) const {
    HostCall call;
    call.entry = entry;
    call.threadId = GetCurrentThreadId();
    return call;
}

// The caller holds mutex_. The hook is returned as a copy, so the caller can run it after
// unlocking even if setHook replaces it meanwhile.
std::function<void(const HostCall&)> RecordingHost::recordLocked(HostCall& call) {
    // Numbered under the lock, so the log's order is also the sequence order.
    call.sequence = tkNextSequence();
    call.afterDestruction = destroyed_;
    if (destroyed_)
        violations_.push_back(std::string(entryName(call.entry)) + " after destruction");
    if (call.entry == HostEntry::Reserved0) violations_.push_back("Reserved0 called");
    // Only notifyCall sets recordNull. It passes no record for Reserved0, so one such call adds
    // two violations, or three after destruction.
    if (call.recordNull)
        violations_.push_back(std::string(entryName(call.entry)) + " with no record");
    calls_.push_back(call);
    changed_.notifyAll();
    return hooks_[static_cast<size_t>(call.entry)];
}

void RecordingHost::notifyCall(HostCall call, const void* record, size_t size) {
    call.recordNull = record == nullptr;
    if (record != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(record);
        call.record.assign(bytes, bytes + size);
    }
    std::function<void(const HostCall&)> hook;
    {
        TkLockGuard guard(mutex_);
        hook = recordLocked(call);
    }
    // Run outside the guard's scope: a hook that blocked or called back in with mutex_ held would
    // stall every other call and query.
    if (hook) hook(call);
}

void RecordingHost::Reserved0() { notifyCall(begin(HostEntry::Reserved0), nullptr, 0); }

int32_t RecordingHost::StartSectionFilter(uint32_t pid, uint32_t programNumber) {
    HostCall call = begin(HostEntry::StartSectionFilter);
    call.pid = pid;
    call.programNumber = programNumber;
    std::function<void(const HostCall&)> hook;
    {
        TkLockGuard guard(mutex_);
        // Taken under the same lock as the append, so ids are handed out in log order and the
        // logged call already carries its id.
        call.requestId = nextRequestIdLocked();
        hook = recordLocked(call);
    }
    if (hook) hook(call);
    return call.requestId;
}

int32_t RecordingHost::StopSectionFilter(int32_t requestId) {
    HostCall call = begin(HostEntry::StopSectionFilter);
    call.requestId = requestId;
    std::function<void(const HostCall&)> hook;
    {
        TkLockGuard guard(mutex_);
        hook = recordLocked(call);
    }
    if (hook) hook(call);
    return 0;
}

int32_t RecordingHost::OnMmiMenu(const MmiMenuMsg* menu) {
    // sizeof does not evaluate its operand, so a null menu is not dereferenced here; notifyCall
    // then records it as null.
    notifyCall(begin(HostEntry::OnMmiMenu), menu, sizeof *menu);
    return 0;
}

int32_t RecordingHost::OnMmiEnquiry(const MmiEnquiryMsg* enquiry) {
    notifyCall(begin(HostEntry::OnMmiEnquiry), enquiry, sizeof *enquiry);
    return 0;
}

int32_t RecordingHost::OnCiStatus(const CiStatusMsg* status) {
    notifyCall(begin(HostEntry::OnCiStatus), status, sizeof *status);
    return 0;
}

int32_t RecordingHost::nextRequestIdLocked() {
    // Queued ids leave the counter alone: with 3 and -1 queued, four calls return 3, -1, 7 and 8.
    if (queuedIds_.empty()) return nextId_++;
    const int32_t id = queuedIds_.front();
    queuedIds_.pop_front();
    return id;
}

void RecordingHost::queueRequestIds(std::initializer_list<int32_t> ids) {
    TkLockGuard guard(mutex_);
    queuedIds_.insert(queuedIds_.end(), ids.begin(), ids.end());
}

void RecordingHost::setHook(HostEntry entry, std::function<void(const HostCall&)> hook) {
    TkLockGuard guard(mutex_);
    hooks_[static_cast<size_t>(entry)] = std::move(hook);
}

void RecordingHost::markDestroyed() {
    TkLockGuard guard(mutex_);
    destroyed_ = true;
}

void RecordingHost::markAlive() {
    TkLockGuard guard(mutex_);
    destroyed_ = false;
}

std::vector<HostCall> RecordingHost::calls() const {
    TkLockGuard guard(mutex_);
    return calls_;
}

std::vector<HostCall> RecordingHost::calls(HostEntry entry) const {
    TkLockGuard guard(mutex_);
    return recordsWith(calls_, &HostCall::entry, entry);
}

size_t RecordingHost::count(HostEntry entry) const {
    TkLockGuard guard(mutex_);
    return countWith(calls_, &HostCall::entry, entry);
}

std::optional<HostCall> RecordingHost::last(HostEntry entry) const {
    TkLockGuard guard(mutex_);
    return lastWith(calls_, &HostCall::entry, entry);
}

void RecordingHost::clearCalls() {
    TkLockGuard guard(mutex_);
    // Violations, queued ids and the counter stay. A request started before the clearing and
    // stopped after it then shows up in unmatchedRequests as a stop without a start.
    calls_.clear();
}

std::vector<std::string> RecordingHost::violations() const {
    TkLockGuard guard(mutex_);
    return violations_;
}

bool RecordingHost::waitForCall(HostEntry entry, size_t n, DWORD timeoutMs) const {
    return waitFor(
        [entry, n](const std::vector<HostCall>& calls) {
            return countWith(calls, &HostCall::entry, entry) >= n;
        },
        timeoutMs);
}

bool RecordingHost::waitFor(const std::function<bool(const std::vector<HostCall>&)>& predicate,
                            DWORD timeoutMs) const {
    TkLockGuard guard(mutex_);
    // The predicate reads calls_ itself, not a copy, which is why it runs with the lock held.
    return changed_.waitFor(guard, timeoutMs, [&] { return predicate(calls_); });
}

std::string RecordingHost::unmatchedRequests() const {
    std::vector<int32_t> started;
    std::vector<int32_t> stopped;
    for (const HostCall& call : calls()) {
        // A negative id counts as a refused start and needs no stop, but a stop with a negative id
        // is still listed and breaks the match.
        if (call.entry == HostEntry::StartSectionFilter && call.requestId >= 0) {
            started.push_back(call.requestId);
        } else if (call.entry == HostEntry::StopSectionFilter) {
            stopped.push_back(call.requestId);
        }
    }
    // Sorting makes the order of stops irrelevant while duplicates still count: starts 7, 8 with
    // stops 8, 7 match, but stops 7, 7, 8 give "started 7 8; stopped 7 7 8".
    std::sort(started.begin(), started.end());
    std::sort(stopped.begin(), stopped.end());
    if (started == stopped) return "";
    std::string text = "started";
    for (int32_t id : started) text += " " + std::to_string(id);
    text += "; stopped";
    for (int32_t id : stopped) text += " " + std::to_string(id);
    return text;
}

}  // namespace testkit
