// Seams of the native platform layer that tests and the replay steer: the
// tick count, sleep, timed waits, event resets, failing creations, the
// debugger output, a count of live kernel objects and the guarded load's
// fault. The Windows build has none of them; tests that need one run
// natively, and the replay patches the plug-in's imports there instead.
#pragma once

#ifndef _WIN32
#include "platform/platform.h"

extern "C" {
// Replaces GetTickCount while set; null restores the monotonic clock.
typedef DWORD (*ZuviTickSource)(void* context);
ZUVI_PLATFORM_API void ZuviSetTickSource(ZuviTickSource source, void* context);

// Replaces Sleep while set; null restores real sleeping.
typedef void (*ZuviSleepHook)(void* context, DWORD milliseconds);
ZUVI_PLATFORM_API void ZuviSetSleepHook(ZuviSleepHook hook, void* context);

// Called for every WaitForSingleObject with a finite time-out while set. The
// hook may block, and returns the wait's result; it can call the real wait
// through ZuviRealWait. Null restores plain waiting.
typedef DWORD (*ZuviWaitHook)(void* context, HANDLE handle, DWORD milliseconds);
ZUVI_PLATFORM_API void ZuviSetWaitHook(ZuviWaitHook hook, void* context);
ZUVI_PLATFORM_API DWORD ZuviRealWait(HANDLE handle, DWORD milliseconds);

// Called at every ResetEvent, before the event is reset, while set. The hook
// may block: it stands for a thread preempted just before the reset.
typedef void (*ZuviResetHook)(void* context, HANDLE handle);
ZUVI_PLATFORM_API void ZuviSetResetHook(ZuviResetHook hook, void* context);

// Called at every AcquireSRWLockExclusive, before the lock is taken, while
// set. The hook may block: it stands for a thread preempted on its way into
// the lock (it holds no slim lock of the caller's then, the plug-in never
// nests them).
typedef void (*ZuviLockHook)(void* context, PSRWLOCK lock);
ZUVI_PLATFORM_API void ZuviSetLockHook(ZuviLockHook hook, void* context);

// Called on a thread started by CreateThread once its procedure is over
// (returned or left through FreeLibraryAndExitThread), before the thread
// counts as ended, while set. The hook may block: it stands for a thread
// preempted on its way out.
typedef void (*ZuviThreadExitHook)(void* context, DWORD threadId);
ZUVI_PLATFORM_API void ZuviSetThreadExitHook(ZuviThreadExitHook hook, void* context);

// Receives every OutputDebugStringW line while set (the text is valid only
// during the call); null sends the lines to standard error again.
typedef void (*ZuviDebugSink)(void* context, LPCWSTR text);
ZUVI_PLATFORM_API void ZuviSetDebugSink(ZuviDebugSink sink, void* context);

// The next count calls of CreateEventW fail (as when out of resources); 0
// lets them succeed again.
ZUVI_PLATFORM_API void ZuviFailCreateEvents(long count);

// Asked at every CreateEventW (after the count above) or CreateThread while
// set, on the creating thread, before anything is made: TRUE makes that call
// fail as when out of resources. Null lets every call go ahead again.
typedef BOOL (*ZuviCreateFault)(void* context);
ZUVI_PLATFORM_API void ZuviSetCreateEventFault(ZuviCreateFault fault, void* context);
ZUVI_PLATFORM_API void ZuviSetCreateThreadFault(ZuviCreateFault fault, void* context);

// Kernel objects (events and threads) that are still open or running.
ZUVI_PLATFORM_API long ZuviLiveKernelObjects();
// Threads started by CreateThread that have not ended, handle open or not.
ZUVI_PLATFORM_API long ZuviRunningThreads();

// Replaces the executable's path that GetModuleFileNameW(null) reports while
// set (a UTF-8 path); null restores /proc/self/exe.
ZUVI_PLATFORM_API void ZuviSetExecutablePath(const char* path);

// Asked by every GuardedLoadLibraryW (not LoadLibraryW) with the path as
// given, before anything is loaded, while set: TRUE makes that load count as
// one whose initialiser faulted under the guard (null, ERROR_DLL_INIT_FAILED,
// nothing loaded). Null lets every guarded load go ahead again.
typedef BOOL (*ZuviGuardedLoadFault)(void* context, LPCWSTR path);
ZUVI_PLATFORM_API void ZuviSetGuardedLoadFault(ZuviGuardedLoadFault fault, void* context);
}
#endif
