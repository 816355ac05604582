// Locking and waiting for the test kit. The MinGW build has no std::mutex,
// so Windows gets critical sections and condition variables. Natively the
// kit stays off the platform layer's events on purpose: tests steer that
// layer's waits and clock through its seams, and the kit's own waits must
// not be caught by them.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace testkit {

// How long the kit's waiting helpers wait unless told otherwise.
constexpr DWORD kDefaultWaitMs = 5000;

class TkMutex {
public:
    TkMutex();
    ~TkMutex();
    TkMutex(const TkMutex&) = delete;
    TkMutex& operator=(const TkMutex&) = delete;

    void lock();
    void unlock();

private:
    friend class TkCondition;
#ifdef _WIN32
    CRITICAL_SECTION section_;
#else
    std::mutex mutex_;
#endif
};

class TkLockGuard {
public:
    explicit TkLockGuard(TkMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~TkLockGuard() { mutex_.unlock(); }
    TkLockGuard(const TkLockGuard&) = delete;
    TkLockGuard& operator=(const TkLockGuard&) = delete;

    TkMutex& mutex() const { return mutex_; }

private:
    TkMutex& mutex_;
};

class TkCondition {
public:
    TkCondition();
    TkCondition(const TkCondition&) = delete;
    TkCondition& operator=(const TkCondition&) = delete;

    void notifyAll();

    // Waits, with the guard's mutex held around every test of the predicate,
    // until it holds or the time is up; returns the predicate's last value.
    template <class Predicate>
    bool waitFor(TkLockGuard& held, DWORD timeoutMs, Predicate predicate) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!predicate()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            waitOnce(held.mutex(), static_cast<DWORD>(left) + 1);
        }
        return true;
    }

private:
    void waitOnce(TkMutex& mutex, DWORD milliseconds);

#ifdef _WIN32
    CONDITION_VARIABLE condition_;
#else
    std::condition_variable condition_;
#endif
};

// A latch a test opens to let blocked hooks go on.
class TkGate {
public:
    void open();
    void close();
    bool isOpen() const;
    // True when the gate was open or opened within the time.
    bool wait(DWORD timeoutMs) const;

private:
    mutable TkMutex mutex_;
    mutable TkCondition opened_;
    bool open_ = false;
};

// Opens the gate when it goes: a test that stops early never leaves a hook
// blocked on it.
class OpenOnExit {
public:
    explicit OpenOnExit(TkGate& gate) : gate_(gate) {}
    ~OpenOnExit() { gate_.open(); }
    OpenOnExit(const OpenOnExit&) = delete;
    OpenOnExit& operator=(const OpenOnExit&) = delete;

private:
    TkGate& gate_;
};

}  // namespace testkit
