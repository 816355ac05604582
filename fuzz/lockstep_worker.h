// The plug-in's CI worker in lock step with the fuzzing thread, through the
// native platform layer's seams, so that one input always runs the same way.
// Every 200 ms wait of a worker is held until the fuzzer lets exactly one
// cycle run, and the fuzzer goes on only once each worker is held again or
// has ended: the worker never runs beside the fuzzer's own calls. Disabling
// CI waits on the fuzzing thread for the worker it stopped; that wait lets
// the held workers go, so a stopped worker ends at once rather than being
// retired by the 100 ms time-out. Time is the fuzzer's: a tick count it
// sets, and sleeps that return at once and are counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace zuvi_fuzz {

class LockstepWorker {
public:
    // Installs the tick source, the wait hook and the sleep hook; the
    // constructing thread is the fuzzing thread.
    LockstepWorker();
    ~LockstepWorker();
    LockstepWorker(const LockstepWorker&) = delete;
    LockstepWorker& operator=(const LockstepWorker&) = delete;

    void SetTick(DWORD tick) { tick_.store(tick); }
    DWORD Tick() const { return tick_.load(); }

    // One cycle of the held worker (a wake if its event is set, else a
    // time-out), then Settle. False when no worker is held (CI is off).
    bool Cycle();
    // Returns once every thread the plug-in runs is held in its cycle wait
    // or has ended; a thread that does neither within seconds is a hang.
    void Settle();
    bool WorkerHeld();

    // The pauses the plug-in asked for since the last clear, in order.
    std::vector<DWORD> TakeSleeps();

private:
    static DWORD TickOf(void* context);
    static DWORD Wait(void* context, HANDLE handle, DWORD milliseconds);
    static void SleepOf(void* context, DWORD milliseconds);
    DWORD HoldCycle(HANDLE handle);
    DWORD StopWait(HANDLE handle, DWORD milliseconds);

    const DWORD fuzzerThread_;
    std::atomic<DWORD> tick_{1000};
    std::mutex mutex_;
    std::condition_variable changed_;
    long held_ = 0;     // workers inside a held cycle wait
    long permits_ = 0;  // cycles granted and not yet begun
    std::vector<DWORD> sleeps_;
};

}  // namespace zuvi_fuzz
