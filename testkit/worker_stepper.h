// Natively, a test can own the CI worker's time: a fake tick count, and each
// of the worker's 200 ms waits held until the test lets one cycle run. The
// cycle's wait then reports the event as it stands, signalled or not, so a
// wake and a time-out are both the test's to choose, without waiting.
//
// A benchmark can keep the real tick count and have both sides spin rather
// than sleep, so that each cycle starts on a CPU that is awake, and be told
// on the worker's thread where each held wait begins and ends.
#pragma once

#ifndef _WIN32

#include <atomic>
#include <chrono>
#include <thread>

#include "ci/ci_timing.h"
#include "platform/seams.h"
#include "sim/tk_lock.h"

namespace testkit {

// Told on the worker's thread; both calls must be short and must not call
// the stepper.
class WorkerStepperObserver {
public:
    // The first thing in each held wait: the worker's cycle is over.
    virtual void holding() = 0;
    // The last thing before a permitted wait returns: a cycle begins.
    virtual void resuming() = 0;

protected:
    ~WorkerStepperObserver() = default;
};

struct WorkerStepperOptions {
    // GetTickCount is the stepper's (setTick); false leaves the real clock.
    bool fakeTick = true;
    // The held worker and the stepping thread spin instead of sleeping.
    bool spin = false;
    WorkerStepperObserver* observer = nullptr;  // must outlive the stepper
};

class WorkerStepper {
public:
    // The worker's own wait is the only one of this length that it holds.
    static constexpr DWORD kWorkerWait = kWorkerWaitMs;

    explicit WorkerStepper(DWORD startTick) : WorkerStepper(startTick, WorkerStepperOptions()) {}
    WorkerStepper(DWORD startTick, const WorkerStepperOptions& options)
        : options_(options), tick_(startTick) {
        if (options_.fakeTick) ZuviSetTickSource(&WorkerStepper::tick, this);
        ZuviSetWaitHook(&WorkerStepper::wait, this);
    }
    // The worker must have been stopped (release, then destroy) first.
    ~WorkerStepper() {
        release();
        ZuviSetWaitHook(nullptr, nullptr);
        if (options_.fakeTick) ZuviSetTickSource(nullptr, nullptr);
    }
    WorkerStepper(const WorkerStepper&) = delete;
    WorkerStepper& operator=(const WorkerStepper&) = delete;

    void setTick(DWORD tick) { tick_.store(tick); }
    DWORD tickNow() const { return tick_.load(); }

    // Waits until the worker is held in its wait; false on time-out.
    bool awaitHeld(DWORD timeoutMs = 5000) {
        testkit::TkLockGuard held(mutex_);
        return waitUntil(held, timeoutMs, [&] { return held_ > 0; });
    }

    // Lets one held wait return and waits until the worker is held again
    // (its cycle is over) or has ended; false on time-out.
    bool step(DWORD timeoutMs = 5000) {
        if (!awaitHeld(timeoutMs)) return false;
        testkit::TkLockGuard held(mutex_);
        const long cycle = cycles_;
        ++permits_;
        changed_.notifyAll();
        return waitUntil(held, timeoutMs, [&] { return cycles_ > cycle && (held_ > 0 || ended_); });
    }

    // Cycles started so far (a held wait counts once it was entered).
    long cycles() {
        testkit::TkLockGuard held(mutex_);
        return cycles_;
    }

    // From now on every wait runs as a plain wait.
    void release() {
        testkit::TkLockGuard held(mutex_);
        released_.store(true);
        changed_.notifyAll();
    }

    // The worker is known to have ended (a Step no longer finds it held).
    void markEnded() {
        testkit::TkLockGuard held(mutex_);
        ended_ = true;
        changed_.notifyAll();
    }

private:
    static DWORD tick(void* context) { return static_cast<WorkerStepper*>(context)->tick_.load(); }

    static DWORD wait(void* context, HANDLE handle, DWORD milliseconds) {
        auto* self = static_cast<WorkerStepper*>(context);
        if (milliseconds != kWorkerWait || self->released_.load()) {
            return ZuviRealWait(handle, milliseconds);
        }
        WorkerStepperObserver* const observer = self->options_.observer;
        if (observer != nullptr) observer->holding();
        if (self->options_.spin) {
            self->holdSpinning();
        } else {
            testkit::TkLockGuard held(self->mutex_);
            if (!self->released_.load()) {
                ++self->cycles_;
                ++self->held_;
                self->changed_.notifyAll();
                self->waitUntil(held, INFINITE - 1,
                                [&] { return self->permits_ > 0 || self->released_.load(); });
                if (self->permits_ > 0) --self->permits_;
                --self->held_;
                self->changed_.notifyAll();
            }
        }
        if (self->released_.load()) return ZuviRealWait(handle, milliseconds);
        const DWORD result = ZuviRealWait(handle, 0);
        if (observer != nullptr) observer->resuming();
        return result;
    }

    // The held worker of a spinning stepper keeps off the lock: taking it
    // just as the stepping thread holds it would put the worker to sleep.
    void holdSpinning() {
        ++cycles_;
        ++held_;
        for (long spins = 0; !released_.load(); ++spins) {
            long permits = permits_.load();
            if (permits > 0 && permits_.compare_exchange_weak(permits, permits - 1)) break;
            if (spins < 1000) {
                relax();
            } else {
                std::this_thread::yield();  // in case both threads share a CPU
            }
        }
        --held_;
    }

    // The condition's wait, or in spin mode a spin on the counters with the
    // lock let go meanwhile.
    template <class Predicate>
    bool waitUntil(testkit::TkLockGuard& held, DWORD timeoutMs, Predicate predicate) {
        if (!options_.spin) return changed_.waitFor(held, timeoutMs, predicate);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        long spins = 0;
        while (!predicate()) {
            held.mutex().unlock();
            for (; !predicate(); ++spins) {
                if (spins < 1000) {
                    relax();
                    continue;
                }
                if (std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::yield();  // in case both threads share a CPU
            }
            held.mutex().lock();
            if (spins >= 1000 && std::chrono::steady_clock::now() >= deadline) return predicate();
        }
        return true;
    }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    const WorkerStepperOptions options_;
    std::atomic<DWORD> tick_;
    testkit::TkMutex mutex_;
    testkit::TkCondition changed_;
    // Atomic: a spin reads them without the lock, and a spinning hold
    // changes them without it.
    std::atomic<long> cycles_{0};
    std::atomic<long> held_{0};
    std::atomic<long> permits_{0};
    std::atomic<bool> released_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace testkit

#endif
