// The platform calls whose results decide what the plug-in does: whether
// its worker can be woken and started, the clock by which the worker gives
// up a section request, and the plug-in's own pauses. The instance makes
// them through this class so that the recording build can write each result
// down by overriding them; plainly they are the system's own calls.
#pragma once

#include "platform/platform.h"

class DecidingCalls {
public:
    // An unnamed manual-reset event, not signalled; null on failure.
    virtual HANDLE CreateWakeEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // A thread that runs at once; null on failure.
    virtual HANDLE StartThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter,
                               DWORD* threadId) {
        return CreateThread(nullptr, 0, procedure, parameter, 0, threadId);
    }
    // The millisecond tick count.
    virtual DWORD ReadClock() { return GetTickCount(); }
    virtual void Pause(DWORD milliseconds) { Sleep(milliseconds); }

protected:
    DecidingCalls() = default;
    ~DecidingCalls() = default;
    DecidingCalls(const DecidingCalls&) = delete;
    DecidingCalls& operator=(const DecidingCalls&) = delete;
};
