/*
 * Keeps one process-wide flag that a signal handler raises and waits look at; it stays raised
 * until ClearInterrupt.
 */
#include "tools/bdaext-host/cli/interrupt.h"

#include <atomic>

namespace zuvi::host {

namespace {
std::atomic<bool> g_interrupted{false};
// An atomic built on a lock could deadlock when the signal lands on the thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
}  // namespace

void RequestInterrupt() { g_interrupted.store(true); }
bool Interrupted() { return g_interrupted.load(); }
void ClearInterrupt() { g_interrupted.store(false); }

}  // namespace zuvi::host
