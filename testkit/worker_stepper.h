// Natively, a test can own the CI worker's time: a fake tick count, and each
// of the worker's 200 ms waits held until the test lets one cycle run. The
// cycle's wait then reports the event as it stands, signalled or not, so a
// wake and a time-out are both the test's to choose, without waiting.
#pragma once

#ifndef _WIN32

#include <atomic>

#include "platform/seams.h"
#include "testkit/tk_lock.h"

class WorkerStepper {
public:
    static constexpr DWORD kWorkerWait = 200;

    explicit WorkerStepper(DWORD startTick) : tick_(startTick) {
        ZuviSetTickSource(&WorkerStepper::Tick, this);
        ZuviSetWaitHook(&WorkerStepper::Wait, this);
    }
    // The worker must have been stopped (Release, then destroy) first.
    ~WorkerStepper() {
        Release();
        ZuviSetWaitHook(nullptr, nullptr);
        ZuviSetTickSource(nullptr, nullptr);
    }
    WorkerStepper(const WorkerStepper&) = delete;
    WorkerStepper& operator=(const WorkerStepper&) = delete;

    void SetTick(DWORD tick) { tick_.store(tick); }
    DWORD TickNow() const { return tick_.load(); }

    // Waits until the worker is held in its wait; false on time-out.
    bool AwaitHeld(DWORD timeoutMs = 5000) {
        testkit::TkLockGuard held(mutex_);
        return changed_.waitFor(held, timeoutMs, [&] { return held_ > 0; });
    }

    // Lets one held wait return and waits until the worker is held again
    // (its cycle is over) or has ended; false on time-out.
    bool Step(DWORD timeoutMs = 5000) {
        if (!AwaitHeld(timeoutMs)) return false;
        testkit::TkLockGuard held(mutex_);
        const long cycle = cycles_;
        ++permits_;
        changed_.notifyAll();
        return changed_.waitFor(held, timeoutMs,
                                [&] { return cycles_ > cycle && (held_ > 0 || ended_); });
    }

    // Cycles started so far (a held wait counts once it was entered).
    long Cycles() {
        testkit::TkLockGuard held(mutex_);
        return cycles_;
    }

    // From now on every wait runs as a plain wait.
    void Release() {
        testkit::TkLockGuard held(mutex_);
        released_ = true;
        changed_.notifyAll();
    }

    // The worker is known to have ended (a Step no longer finds it held).
    void MarkEnded() {
        testkit::TkLockGuard held(mutex_);
        ended_ = true;
        changed_.notifyAll();
    }

private:
    static DWORD Tick(void* context) { return static_cast<WorkerStepper*>(context)->tick_.load(); }

    static DWORD Wait(void* context, HANDLE handle, DWORD milliseconds) {
        auto* self = static_cast<WorkerStepper*>(context);
        if (milliseconds != kWorkerWait) return ZuviRealWait(handle, milliseconds);
        {
            testkit::TkLockGuard held(self->mutex_);
            if (!self->released_) {
                ++self->cycles_;
                ++self->held_;
                self->changed_.notifyAll();
                self->changed_.waitFor(held, INFINITE - 1,
                                       [&] { return self->permits_ > 0 || self->released_; });
                if (self->permits_ > 0) --self->permits_;
                --self->held_;
                self->changed_.notifyAll();
            }
        }
        if (self->released_Unlocked()) return ZuviRealWait(handle, milliseconds);
        return ZuviRealWait(handle, 0);
    }

    bool released_Unlocked() {
        testkit::TkLockGuard held(mutex_);
        return released_;
    }

    std::atomic<DWORD> tick_;
    testkit::TkMutex mutex_;
    testkit::TkCondition changed_;
    long cycles_ = 0;
    long held_ = 0;
    long permits_ = 0;
    bool released_ = false;
    bool ended_ = false;
};

#endif
