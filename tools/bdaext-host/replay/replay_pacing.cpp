/*
 * Waits out recorded call times against a steady clock that Start resets. Each shortened gap is
 * added to a shared total under the mutex, so later due times move earlier with it.
 */
#include "tools/bdaext-host/replay/replay_pacing.h"

#include <algorithm>
#include <utility>

#include "sim/tk_thread.h"
#include "tools/bdaext-host/cli/interrupt.h"

namespace zuvi::host {

namespace {

// Ctrl-C is heard within a slice.
constexpr int64_t kSliceMs = 20;

int64_t MsFrom(ReplayPacing::TimePoint from, ReplayPacing::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

ReplayPacing::Seams ReplayPacing::RealTime() {
    return {[] { return std::chrono::steady_clock::now(); }, [](DWORD ms) { testkit::tkSleep(ms); },
            [] { return Interrupted(); }};
}

ReplayPacing::ReplayPacing(DWORD timeoutMs, Seams seams)
    : timeoutMs_(timeoutMs), seams_(std::move(seams)), start_(seams_.now()) {}

void ReplayPacing::Start() {
    testkit::TkLockGuard held(mutex_);
    start_ = seams_.now();
    cutMs_ = 0;
}

ReplayPacing::Waited ReplayPacing::WaitFor(int64_t recordedMs) {
    Waited waited;
    TimePoint due;
    {
        // Host threads of the recording wait here each for its own call.
        testkit::TkLockGuard held(mutex_);
        // With a timeout of 1000 and no cuts yet, a call recorded at 5000 and asked for at once
        // has a gap of 5000: 4000 is cut, and a call recorded at 5200 then falls due at 1200.
        due = start_ + std::chrono::milliseconds(recordedMs - cutMs_);
        const int64_t gap = MsFrom(seams_.now(), due);
        if (gap > static_cast<int64_t>(timeoutMs_)) {
            waited.cutMs = gap - timeoutMs_;
            cutMs_ += waited.cutMs;
            due -= std::chrono::milliseconds(waited.cutMs);
        }
    }
    // The lock is released before this loop, so one sleeping thread does not hold up the others.
    while (!seams_.stop()) {
        const int64_t left = MsFrom(seams_.now(), due);
        if (left <= 0) {
            waited.reached = true;
            return waited;
        }
        seams_.sleep(static_cast<DWORD>(std::min(left, kSliceMs)));
    }
    return waited;
}

}  // namespace zuvi::host
