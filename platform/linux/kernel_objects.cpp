// Kernel objects: events and threads behind HANDLEs, waits with a time-out,
// thread ids, exit codes and the thread-exit path of FreeLibraryAndExitThread.
//
// A HANDLE is the address of a reference-counted KernelObject. The open
// handle holds one reference and a running thread holds another, so an
// object lives while its handle is open or its thread runs; CloseHandle
// drops the handle's reference. Each object has exactly one handle (there is
// no DuplicateHandle), and the set of open handles is kept in a registry so
// that a closed or made-up handle is refused (WAIT_FAILED, FALSE) instead of
// being dereferenced. A function working on a handle takes a reference of
// its own for the duration, so a handle closed by another thread during a
// wait does not free the object under the waiter.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>
#include <setjmp.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <new>
#include <unordered_set>

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace zuvi::platform {
namespace {

enum class Kind { kEvent, kThread };

struct KernelObject {
    Kind kind;
    std::atomic<long> refs;
    pthread_mutex_t mutex;
    pthread_cond_t changed;  // on CLOCK_MONOTONIC
    bool signalled;          // guarded by mutex
    bool manualReset;        // events; a thread is a manual-reset "event" set when it ends
    // Counts the sets of a manual-reset event: a set releases every thread
    // waiting at that moment, even when a reset follows before it runs.
    unsigned long sets;  // guarded by mutex
    DWORD exitCode;      // threads; guarded by mutex
    DWORD threadId;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

std::atomic<long> g_liveObjects{0};
std::atomic<long> g_failingEvents{0};
std::atomic<long> g_runningThreads{0};

pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: detached threads may close handles during static
// destruction at process exit.
std::unordered_set<KernelObject*>& Registry() {
    static auto* registry = new std::unordered_set<KernelObject*>();
    return *registry;
}

thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;
// Set while a thread started by CreateThread runs its procedure: where
// FreeLibraryAndExitThread jumps back to, in this library's trampoline.
thread_local jmp_buf* t_exitJump = nullptr;
thread_local DWORD t_exitCode = 0;

std::atomic<uint32_t> g_nextThreadId{0};

DWORD NewThreadId() {
    // Multiples of 4 like Windows' ids, never 0.
    for (;;) {
        uint32_t id = g_nextThreadId.fetch_add(4, std::memory_order_relaxed) + 4;
        if (id != 0) return id;
    }
}

KernelObject* NewObject(Kind kind, bool manualReset, bool signalled) {
    auto* object = new (std::nothrow) KernelObject;
    if (object == nullptr) return nullptr;
    object->kind = kind;
    object->refs.store(1, std::memory_order_relaxed);
    pthread_mutex_init(&object->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&object->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    object->signalled = signalled;
    object->manualReset = manualReset;
    object->sets = 0;
    object->exitCode = STILL_ACTIVE;
    object->threadId = 0;
    object->start = nullptr;
    object->parameter = nullptr;
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void DestroyObject(KernelObject* object) {
    // An ending thread drops its reference while it still holds the mutex
    // (see ThreadTrampoline): wait until it has let go of it.
    pthread_mutex_lock(&object->mutex);
    pthread_mutex_unlock(&object->mutex);
    pthread_cond_destroy(&object->changed);
    pthread_mutex_destroy(&object->mutex);
    delete object;
    // Released after the object is gone: whoever reads the count and sees it
    // drop also sees the object's memory given back.
    g_liveObjects.fetch_sub(1, std::memory_order_release);
}

void Release(KernelObject* object) {
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyObject(object);
}

// Enters a new object's handle into the registry; false when out of memory.
bool Register(KernelObject* object) {
    pthread_mutex_lock(&g_registryMutex);
    bool inserted = false;
    try {
        inserted = Registry().insert(object).second;
    } catch (...) {
        inserted = false;
    }
    pthread_mutex_unlock(&g_registryMutex);
    return inserted;
}

// The object behind an open handle, with a reference taken for the caller;
// null (and ERROR_INVALID_HANDLE) for anything else.
KernelObject* Acquire(HANDLE handle) {
    auto* object = static_cast<KernelObject*>(handle);
    pthread_mutex_lock(&g_registryMutex);
    bool open = handle != nullptr && Registry().count(object) != 0;
    if (open) object->refs.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_registryMutex);
    if (!open) {
        SetLastErrorValue(kErrorInvalidHandle);
        return nullptr;
    }
    return object;
}

void Signal(KernelObject* object) {
    pthread_mutex_lock(&object->mutex);
    object->signalled = true;
    // An auto-reset event releases one waiter: every woken waiter re-checks
    // the state under the mutex, so the one that takes it resets it.
    if (object->manualReset) {
        ++object->sets;
        pthread_cond_broadcast(&object->changed);
    } else {
        pthread_cond_signal(&object->changed);
    }
    pthread_mutex_unlock(&object->mutex);
}

timespec DeadlineAfter(DWORD milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

DWORD WaitOn(KernelObject* object, DWORD milliseconds) {
    pthread_mutex_lock(&object->mutex);
    const unsigned long setsBefore = object->sets;
    auto released = [&] { return object->signalled || object->sets != setsBefore; };
    if (!released() && milliseconds != 0) {
        if (milliseconds == INFINITE) {
            while (!released()) pthread_cond_wait(&object->changed, &object->mutex);
        } else {
            const timespec deadline = DeadlineAfter(milliseconds);
            while (!released()) {
                if (pthread_cond_timedwait(&object->changed, &object->mutex, &deadline) ==
                    ETIMEDOUT) {
                    break;
                }
            }
        }
    }
    DWORD result = WAIT_TIMEOUT;
    if (released()) {
        result = WAIT_OBJECT_0;
        if (object->kind == Kind::kEvent && !object->manualReset) object->signalled = false;
    }
    pthread_mutex_unlock(&object->mutex);
    return result;
}

Seam<ZuviWaitHook> g_waitHook;
Seam<ZuviCreateFault> g_createEventFault;
Seam<ZuviCreateFault> g_createThreadFault;

// A creation the seam fails, as when out of resources.
bool Faulted(Seam<ZuviCreateFault>& seam) {
    void* context = nullptr;
    ZuviCreateFault fault = seam.Get(&context);
    if (fault == nullptr || !fault(context)) return false;
    SetLastErrorValue(kErrorNotEnoughMemory);
    return true;
}
Seam<ZuviThreadExitHook> g_threadExitHook;

// Runs the thread procedure with a place for FreeLibraryAndExitThread to
// jump back to. Kept apart from the trampoline so that nothing in this frame
// lives across the setjmp.
__attribute__((noinline)) DWORD RunProcedure(KernelObject* thread) {
    const LPTHREAD_START_ROUTINE start = thread->start;
    const LPVOID parameter = thread->parameter;
    jmp_buf exitJump;
    t_exitJump = &exitJump;
    if (setjmp(exitJump) != 0) {
        // Came back from FreeLibraryAndExitThread: the frames of the
        // procedure (possibly in a library unloaded by now) are abandoned,
        // neither returned into nor unwound.
        t_exitJump = nullptr;
        return t_exitCode;
    }
    const DWORD exitCode = start(parameter);
    t_exitJump = nullptr;
    return exitCode;
}

void* ThreadTrampoline(void* argument) {
    auto* thread = static_cast<KernelObject*>(argument);
    t_threadId = thread->threadId;
    const DWORD exitCode = RunProcedure(thread);
    void* context = nullptr;
    if (ZuviThreadExitHook hook = g_threadExitHook.Get(&context)) hook(context, thread->threadId);
    // The running thread's reference goes in the same step as the object
    // becomes signalled: whoever sees the thread ended (a wait, an exit code)
    // and then closes the handle frees the object there and then, so
    // ZuviLiveKernelObjects is exact once CloseHandle returns.
    pthread_mutex_lock(&thread->mutex);
    thread->exitCode = exitCode;
    thread->signalled = true;
    pthread_cond_broadcast(&thread->changed);
    const bool last = thread->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    g_runningThreads.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&thread->mutex);
    if (last) DestroyObject(thread);  // the handle was closed already
    return nullptr;
}

}  // namespace

void SetLastErrorValue(DWORD error) { t_lastError = error; }

void ExitCurrentThread(DWORD exitCode) {
    if (t_exitJump != nullptr) {
        t_exitCode = exitCode;
        longjmp(*t_exitJump, 1);
    }
    // A thread we did not start has no trampoline of ours to return to; the
    // best left is pthread_exit (which unwinds the caller's frames).
    pthread_exit(nullptr);
}

}  // namespace zuvi::platform

using namespace zuvi::platform;

extern "C" {

DWORD GetLastError() { return t_lastError; }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    if (name != nullptr) {  // named (shared) events are not part of the subset
        SetLastErrorValue(kErrorNotSupported);
        return nullptr;
    }
    for (long left = g_failingEvents.load(); left > 0;) {
        if (g_failingEvents.compare_exchange_weak(left, left - 1)) {
            SetLastErrorValue(kErrorNotEnoughMemory);
            return nullptr;
        }
    }
    if (Faulted(g_createEventFault)) return nullptr;
    KernelObject* event = NewObject(Kind::kEvent, manualReset != FALSE, initialState != FALSE);
    if (event == nullptr) {
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    if (!Register(event)) {
        Release(event);
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    SetLastErrorValue(kErrorSuccess);
    return event;
}

BOOL SetEvent(HANDLE handle) {
    KernelObject* object = Acquire(handle);
    if (object == nullptr) return FALSE;
    BOOL ok = FALSE;
    if (object->kind == Kind::kEvent) {
        Signal(object);
        ok = TRUE;
    } else {
        SetLastErrorValue(kErrorInvalidHandle);
    }
    Release(object);
    return ok;
}

Seam<ZuviResetHook> g_resetHook;

BOOL ResetEvent(HANDLE handle) {
    void* context = nullptr;
    if (ZuviResetHook hook = g_resetHook.Get(&context)) hook(context, handle);
    KernelObject* object = Acquire(handle);
    if (object == nullptr) return FALSE;
    BOOL ok = FALSE;
    if (object->kind == Kind::kEvent) {
        pthread_mutex_lock(&object->mutex);
        object->signalled = false;
        pthread_mutex_unlock(&object->mutex);
        ok = TRUE;
    } else {
        SetLastErrorValue(kErrorInvalidHandle);
    }
    Release(object);
    return ok;
}

DWORD ZuviRealWait(HANDLE handle, DWORD milliseconds) {
    KernelObject* object = Acquire(handle);
    if (object == nullptr) return WAIT_FAILED;
    const DWORD result = WaitOn(object, milliseconds);
    Release(object);
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (milliseconds != INFINITE) {
        void* context = nullptr;
        if (ZuviWaitHook hook = g_waitHook.Get(&context))
            return hook(context, handle, milliseconds);
    }
    return ZuviRealWait(handle, milliseconds);
}

void ZuviSetWaitHook(ZuviWaitHook hook, void* context) { g_waitHook.Set(hook, context); }

void ZuviSetResetHook(ZuviResetHook hook, void* context) { g_resetHook.Set(hook, context); }

void ZuviSetThreadExitHook(ZuviThreadExitHook hook, void* context) {
    g_threadExitHook.Set(hook, context);
}

BOOL CloseHandle(HANDLE handle) {
    auto* object = static_cast<KernelObject*>(handle);
    pthread_mutex_lock(&g_registryMutex);
    const bool open = handle != nullptr && Registry().erase(object) != 0;
    pthread_mutex_unlock(&g_registryMutex);
    if (!open) {
        SetLastErrorValue(kErrorInvalidHandle);
        return FALSE;
    }
    Release(object);  // the handle's reference
    return TRUE;
}

long ZuviRunningThreads() { return g_runningThreads.load(std::memory_order_acquire); }

void ZuviFailCreateEvents(long count) { g_failingEvents.store(count); }

void ZuviSetCreateEventFault(ZuviCreateFault fault, void* context) {
    g_createEventFault.Set(fault, context);
}

void ZuviSetCreateThreadFault(ZuviCreateFault fault, void* context) {
    g_createThreadFault.Set(fault, context);
}

long ZuviLiveKernelObjects() { return g_liveObjects.load(std::memory_order_acquire); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, size_t stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD threadId) {
    constexpr DWORD kCreateSuspended = 0x00000004;
    if (start == nullptr || (flags & kCreateSuspended) != 0) {  // suspended start: unsupported
        SetLastErrorValue(kErrorInvalidParameter);
        return nullptr;
    }
    if (Faulted(g_createThreadFault)) return nullptr;
    KernelObject* thread = NewObject(Kind::kThread, true, false);
    if (thread == nullptr) {
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    const DWORD id = NewThreadId();
    thread->threadId = id;
    thread->start = start;
    thread->parameter = parameter;
    if (!Register(thread)) {
        Release(thread);
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    thread->refs.fetch_add(1, std::memory_order_relaxed);  // the running thread's reference
    g_runningThreads.fetch_add(1, std::memory_order_relaxed);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        size_t size = stackSize < static_cast<size_t>(PTHREAD_STACK_MIN)
                          ? static_cast<size_t>(PTHREAD_STACK_MIN)
                          : stackSize;
        size = (size + 0xFFFF) & ~static_cast<size_t>(0xFFFF);  // Windows' 64 KiB granularity
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t native;
    const int rc = pthread_create(&native, &attributes, ThreadTrampoline, thread);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        g_runningThreads.fetch_sub(1, std::memory_order_relaxed);
        Release(thread);  // the thread that never ran
        CloseHandle(thread);
        SetLastErrorValue(kErrorNotEnoughMemory);
        return nullptr;
    }
    // The new thread may already have ended (and, had it closed its own
    // handle, freed the object): use only what was kept aside.
    if (threadId != nullptr) *threadId = id;
    return thread;
}

DWORD GetThreadId(HANDLE handle) {
    KernelObject* object = Acquire(handle);
    if (object == nullptr) return 0;
    DWORD id = 0;
    if (object->kind == Kind::kThread) {
        id = object->threadId;
    } else {
        SetLastErrorValue(kErrorInvalidHandle);
    }
    Release(object);
    return id;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    KernelObject* object = Acquire(handle);
    if (object == nullptr) return FALSE;
    BOOL ok = FALSE;
    if (object->kind == Kind::kThread && exitCode != nullptr) {
        pthread_mutex_lock(&object->mutex);
        *exitCode = object->exitCode;
        pthread_mutex_unlock(&object->mutex);
        ok = TRUE;
    } else {
        SetLastErrorValue(object->kind == Kind::kThread ? kErrorInvalidParameter
                                                        : kErrorInvalidHandle);
    }
    Release(object);
    return ok;
}

}  // extern "C"
