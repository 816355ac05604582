// The millisecond tick and Sleep, each with the seam a test steers.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace {

zuvi::platform::Seam<ZuviTickSource> g_tickSource;
zuvi::platform::Seam<ZuviSleepHook> g_sleepHook;

}  // namespace

extern "C" {

// Win32's GetTickCount: milliseconds since an arbitrary start, in 32 bits, so
// it wraps about every 49.7 days; callers take unsigned differences.
DWORD GetTickCount() {
    void* context = nullptr;
    if (ZuviTickSource source = g_tickSource.Get(&context)) return source(context);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(milliseconds);  // truncated to 32 bits, as on Windows
}

void Sleep(DWORD milliseconds) {
    void* context = nullptr;
    if (ZuviSleepHook hook = g_sleepHook.Get(&context)) {
        hook(context, milliseconds);
        return;
    }
    if (milliseconds == 0) {  // gives up the rest of the time slice
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void ZuviSetTickSource(ZuviTickSource source, void* context) { g_tickSource.Set(source, context); }

void ZuviSetSleepHook(ZuviSleepHook hook, void* context) { g_sleepHook.Set(hook, context); }

}  // extern "C"
