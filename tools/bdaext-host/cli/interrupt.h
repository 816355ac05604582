// Ctrl-C: the signal (or console control event) only raises a flag; every
// wait of the simulator looks at it in short slices, so the run goes on to
// its normal teardown instead of dying inside a plug-in call.
#pragma once

#include <chrono>

#include "sim/tk_lock.h"

namespace zuvi::host {

// Safe to call from a signal handler.
void RequestInterrupt();
bool Interrupted();
void ClearInterrupt();

// TkCondition::waitFor in slices that also end on an interrupt; returns the
// predicate's last value.
template <class Predicate>
bool WaitOrInterrupt(testkit::TkCondition& condition, testkit::TkLockGuard& held, DWORD timeout_ms,
                     Predicate predicate) {
    constexpr DWORD kSliceMs = 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (Interrupted()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        condition.waitFor(held, left < kSliceMs ? static_cast<DWORD>(left) : kSliceMs, predicate);
    }
    return true;
}

}  // namespace zuvi::host
