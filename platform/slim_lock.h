// A lock for bounded sections that never call out of the plug-in: the
// system's slim reader/writer lock, taken exclusively.
// It lives in process memory (no kernel object), so it costs no system call
// unless two threads meet, and it can neither fail nor need closing.
#pragma once

#include "platform/platform.h"

class SlimLock {
public:
    SlimLock() { InitializeSRWLock(&m_Lock); }
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void Enter() { AcquireSRWLockExclusive(&m_Lock); }
    void Leave() { ReleaseSRWLockExclusive(&m_Lock); }

private:
    SRWLOCK m_Lock;
};

class SlimLockHold {
public:
    explicit SlimLockHold(SlimLock& lock) : m_Lock(lock) { m_Lock.Enter(); }
    ~SlimLockHold() { m_Lock.Leave(); }
    SlimLockHold(const SlimLockHold&) = delete;
    SlimLockHold& operator=(const SlimLockHold&) = delete;

private:
    SlimLock& m_Lock;
};
