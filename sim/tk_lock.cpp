#include "sim/tk_lock.h"

namespace testkit {

#ifdef _WIN32

TkMutex::TkMutex() { InitializeCriticalSection(&section_); }
TkMutex::~TkMutex() { DeleteCriticalSection(&section_); }
void TkMutex::lock() { EnterCriticalSection(&section_); }
void TkMutex::unlock() { LeaveCriticalSection(&section_); }

TkCondition::TkCondition() { InitializeConditionVariable(&condition_); }
void TkCondition::notifyAll() { WakeAllConditionVariable(&condition_); }
void TkCondition::waitOnce(TkMutex& mutex, DWORD milliseconds) {
    SleepConditionVariableCS(&condition_, &mutex.section_, milliseconds);
}

#else

TkMutex::TkMutex() = default;
TkMutex::~TkMutex() = default;
void TkMutex::lock() { mutex_.lock(); }
void TkMutex::unlock() { mutex_.unlock(); }

TkCondition::TkCondition() = default;
void TkCondition::notifyAll() { condition_.notify_all(); }
void TkCondition::waitOnce(TkMutex& mutex, DWORD milliseconds) {
    // The guard keeps ownership; the unique_lock only lends it to the wait.
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait_for(lock, std::chrono::milliseconds(milliseconds));
    lock.release();
}

#endif

void TkGate::open() {
    TkLockGuard guard(mutex_);
    open_ = true;
    opened_.notifyAll();
}

void TkGate::close() {
    TkLockGuard guard(mutex_);
    open_ = false;
}

bool TkGate::isOpen() const {
    TkLockGuard guard(mutex_);
    return open_;
}

bool TkGate::wait(DWORD timeoutMs) const {
    TkLockGuard guard(mutex_);
    return opened_.waitFor(guard, timeoutMs, [this] { return open_; });
}

}  // namespace testkit
