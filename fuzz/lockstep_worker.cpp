/*
 * Turns the plug-in's waits into a handshake between its worker and the fuzzing thread. Wait sorts
 * each wait by calling thread and time-out: a worker's cycle wait parks in HoldCycle, a timed wait
 * on the fuzzing thread goes to StopWait, and the rest are real. Cycle grants a permit, HoldCycle
 * consumes it, and Settle waits for the worker to park again or end. The counts held_ and permits_
 * change only under mutex_, with changed_ announcing each change.
 */
#include "fuzz/lockstep_worker.h"

#include <chrono>

#include "fuzz/fuzz_check.h"
#include "platform/seams.h"
#include "plugin/corvanta_bda_ext.h"

namespace zuvi_fuzz {

namespace {

// Far beyond any cycle of the plug-in over the simulated card: only a hang
// takes this long.
constexpr auto kHangLimit = std::chrono::seconds(20);
// kHangLimit in milliseconds, for ZuviRealWait; change the two together.
constexpr DWORD kHangLimitMs = 20000;

}  // namespace

LockstepWorker::LockstepWorker() : fuzzerThread_(GetCurrentThreadId()) {
    ZuviSetTickSource(&LockstepWorker::TickOf, this);
    ZuviSetWaitHook(&LockstepWorker::Wait, this);
    ZuviSetSleepHook(&LockstepWorker::SleepOf, this);
}

// The hooks carry a raw pointer to this object, so they are removed before its members go. No
// worker may still be parked in HoldCycle by then.
LockstepWorker::~LockstepWorker() {
    ZuviSetSleepHook(nullptr, nullptr);
    ZuviSetWaitHook(nullptr, nullptr);
    ZuviSetTickSource(nullptr, nullptr);
}

DWORD LockstepWorker::TickOf(void* context) {
    return static_cast<LockstepWorker*>(context)->tick_.load();
}

void LockstepWorker::SleepOf(void* context, DWORD milliseconds) {
    auto* self = static_cast<LockstepWorker*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->sleeps_.push_back(milliseconds);
}

DWORD LockstepWorker::Wait(void* context, HANDLE handle, DWORD milliseconds) {
    auto* self = static_cast<LockstepWorker*>(context);
    const bool fuzzer = GetCurrentThreadId() == self->fuzzerThread_;
    if (!fuzzer && milliseconds == kWorkerWaitMs) return self->HoldCycle(handle);
    if (fuzzer && milliseconds != 0) return self->StopWait(handle, milliseconds);
    return ZuviRealWait(handle, milliseconds);
}

DWORD LockstepWorker::HoldCycle(HANDLE handle) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return permits_ > 0; });
        // Both counts drop under one lock, so Settle can't see the permit spent while the worker
        // still counts as held.
        --permits_;
        --held_;
        changed_.notify_all();
    }
    // The event as it stands: signalled is a wake, anything else a time-out.
    return ZuviRealWait(handle, 0);
}

DWORD LockstepWorker::StopWait(HANDLE handle, DWORD milliseconds) {
    if (milliseconds != kWorkerStopWaitMs) Violation("an unexpected timed wait on a host thread");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Assigned rather than added: each held worker gets one permit, and with none held no
        // permit is left over for a later worker.
        permits_ = held_;
        changed_.notify_all();
    }
    // The worker was told to stop before this wait: it ends in its cycle.
    const DWORD result = ZuviRealWait(handle, kHangLimitMs);
    if (result != WAIT_OBJECT_0) Violation("a stopped worker did not end");
    return result;
}

bool LockstepWorker::WorkerHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ > 0;
}

bool LockstepWorker::Cycle() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_ == 0) return false;
        if (held_ > 1) Violation("two workers of one instance wait at once");
        ++permits_;
        changed_.notify_all();
        // Zero permits means the cycle has begun, not that it is over; Settle waits for that. It
        // is called after the lock's scope because it takes the same non-recursive mutex.
        if (!changed_.wait_for(lock, kHangLimit, [&] { return permits_ == 0; })) {
            Violation("a held worker did not take its cycle");
        }
    }
    Settle();
    return true;
}

void LockstepWorker::Settle() {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread's end is not announced here, so the count is looked at again
    // every millisecond.
    while (!(permits_ == 0 && held_ == ZuviRunningThreads())) {
        if (std::chrono::steady_clock::now() > deadline) {
            Violation("a plug-in thread neither waits for its cycle nor ends");
        }
        // Waiting releases mutex_, which lets a worker enter HoldCycle and be counted.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

std::vector<DWORD> LockstepWorker::TakeSleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DWORD> taken;
    taken.swap(sleeps_);
    return taken;
}

}  // namespace zuvi_fuzz
