// Slim locks over a pthread mutex kept in the lock's own storage, so that a
// lock needs no allocation and no clean-up, as on Windows. A zeroed mutex is
// glibc's static initialiser, which InitializeSRWLock relies on.
#include <pthread.h>

#include <cstring>
#include <new>

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(SRWLOCK::Opaque), "the mutex fits the lock");
static_assert(alignof(pthread_mutex_t) <= alignof(SRWLOCK), "the lock is aligned for the mutex");

zuvi::platform::Seam<ZuviLockHook> g_lockHook;

pthread_mutex_t* MutexOf(PSRWLOCK lock) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->Opaque));
}

}  // namespace

extern "C" {

void InitializeSRWLock(PSRWLOCK lock) {
    std::memset(lock->Opaque, 0, sizeof lock->Opaque);
    new (lock->Opaque) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
    void* context = nullptr;
    if (ZuviLockHook hook = g_lockHook.Get(&context)) hook(context, lock);
    pthread_mutex_lock(MutexOf(lock));
}

void ZuviSetLockHook(ZuviLockHook hook, void* context) { g_lockHook.Set(hook, context); }

void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_mutex_unlock(MutexOf(lock)); }

}  // extern "C"
