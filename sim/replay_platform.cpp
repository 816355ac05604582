#include "sim/replay_platform.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "record/record_line.h"
#include "record/record_lines.h"
#include "sim/import_patch.h"

#ifndef _WIN32
#include "platform/seams.h"
#endif

namespace testkit {

namespace {

constexpr size_t kOsText = 64;
constexpr DWORD kSliceMs = 20;

std::string osBody(RecordOsCall call, uint32_t value) {
    char text[kOsText];
    RecordLine line(text, sizeof text);
    WriteOs(line, call, value);
    return line.Line();
}

#ifdef _WIN32
DWORD systemTick() { return GetTickCount(); }
void systemSleep(DWORD milliseconds) { Sleep(milliseconds); }
DWORD systemWait(HANDLE handle, DWORD milliseconds) {
    return WaitForSingleObject(handle, milliseconds);
}
#else
// The seams replace GetTickCount and Sleep themselves: the replay's own
// threads get the monotonic clock and sleep the same way.
DWORD systemTick() {
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}
void systemSleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
DWORD systemWait(HANDLE handle, DWORD milliseconds) { return ZuviRealWait(handle, milliseconds); }

BOOL EventFault(void* self) {
    return static_cast<ReplayPlatform*>(self)->creationFails("CreateEventW") ? TRUE : FALSE;
}
BOOL ThreadFault(void* self) {
    return static_cast<ReplayPlatform*>(self)->creationFails("CreateThread") ? TRUE : FALSE;
}
DWORD Tick(void* self) { return static_cast<ReplayPlatform*>(self)->tick(); }
void Pause(void* self, DWORD milliseconds) {
    static_cast<ReplayPlatform*>(self)->pause(milliseconds);
}
DWORD Wait(void* self, HANDLE handle, DWORD milliseconds) {
    return static_cast<ReplayPlatform*>(self)->wait(handle, milliseconds);
}
void LockEntry(void* self, PSRWLOCK /*lock*/) { static_cast<ReplayPlatform*>(self)->lockEntry(); }
#endif

}  // namespace

ReplayPlatform::ReplayPlatform(ReplayScript& script, void* module)
    : script_(script), base_(systemTick()) {
    install(module);
}

// A worker that outlived its instance may still be inside one of the
// answers: the hooks go first, then the calls under way are let finish (the
// script's holds end once it has finished), so none returns into a freed
// platform.
ReplayPlatform::~ReplayPlatform() {
    uninstall();
    constexpr int kDrainMs = 2000;
    for (int waited = 0; inFlight_.load() > 0 && waited < kDrainMs; ++waited) systemSleep(1);
}

bool ReplayPlatform::creationFails(const char* name) {
    const InFlight call(inFlight_);
    if (!script_.onReplayThread()) return false;
    const bool thread = std::string(name) == "CreateThread";
    const ReplayScript::OsAnswer answer = script_.platformCall(
        osBody(thread ? RecordOsCall::CreateThread : RecordOsCall::CreateEvent, 1));
    return answer.recorded && answer.value == 0;
}

// The worker's reads are the recording's; a host thread's (a budget of the
// plug-in's own) are the system's.
DWORD ReplayPlatform::tick() {
    const InFlight call(inFlight_);
    if (script_.onReplayThread()) return systemTick();
    const ReplayScript::OsAnswer answer = script_.platformCall(osBody(RecordOsCall::Clock, 0));
    return answer.recorded ? base_ + answer.value : systemTick();
}

// A compared pause lasts as long as asked, or, with --replay-fast, not at all.
void ReplayPlatform::pause(DWORD milliseconds) {
    const InFlight call(inFlight_);
    if (!script_.onReplayThread()) return systemSleep(milliseconds);
    const ReplayScript::OsAnswer answer =
        script_.platformCall(osBody(RecordOsCall::Pause, milliseconds));
    if (!answer.recorded) return systemSleep(milliseconds);
    if (script_.fast()) {
        ++pausesNotTaken_;
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < due && !script_.stopped();
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        systemSleep(static_cast<DWORD>(std::min<int64_t>(left + 1, kSliceMs)));
    }
}

// The worker's only timed wait is for its wake event: a post still wakes
// it at once, whatever the recording says of its time-outs.
DWORD ReplayPlatform::wait(HANDLE handle, DWORD milliseconds) {
    const InFlight call(inFlight_);
    if (milliseconds == INFINITE) return systemWait(handle, milliseconds);
    if (script_.onReplayThread()) {
        script_.hostWaits();
        const DWORD result = systemWait(handle, milliseconds);
        script_.hostWaitEnds();
        return result;
    }
    script_.holdWorkerWake();
    const DWORD result = workerWait(handle, milliseconds);
    script_.workerWoke();
    return result;
}

// A host call takes its first lock after its withdrawal of the request:
// where the order of threads needs that point, the script holds it there.
void ReplayPlatform::lockEntry() {
    const InFlight call(inFlight_);
    if (script_.onReplayThread()) script_.hostLocks();
}

DWORD ReplayPlatform::workerWait(HANDLE handle, DWORD milliseconds) {
    for (;;) {
        switch (script_.workerWait()) {
            case ReplayScript::WorkerWait::AsAsked:
                return systemWait(handle, milliseconds);
            case ReplayScript::WorkerWait::TimeOutNow:
                ++waitsCut_;
                return systemWait(handle, 0);
            case ReplayScript::WorkerWait::UntilNextCall:
                break;
        }
        const DWORD woken = systemWait(handle, kSliceMs);
        if (woken != WAIT_TIMEOUT) return woken;
    }
}

#ifdef _WIN32

void ReplayPlatform::install(void* module) { problem_ = patchImports(*this, module); }

void ReplayPlatform::uninstall() { restoreImports(); }

#else

void ReplayPlatform::install(void* /*module*/) {
    ZuviSetCreateEventFault(&EventFault, this);
    ZuviSetCreateThreadFault(&ThreadFault, this);
    ZuviSetTickSource(&Tick, this);
    ZuviSetSleepHook(&Pause, this);
    ZuviSetWaitHook(&Wait, this);
    ZuviSetLockHook(&LockEntry, this);
}

void ReplayPlatform::uninstall() {
    ZuviSetLockHook(nullptr, nullptr);
    ZuviSetWaitHook(nullptr, nullptr);
    ZuviSetSleepHook(nullptr, nullptr);
    ZuviSetTickSource(nullptr, nullptr);
    ZuviSetCreateThreadFault(nullptr, nullptr);
    ZuviSetCreateEventFault(nullptr, nullptr);
}

#endif

}  // namespace testkit
