/*
 * Runs a thread that sleeps until its owner is destroyed or an interrupt is raised, and calls
 * heard_ only for the latter.
 */
#include "tools/bdaext-host/cli/interrupt_watch.h"

#include "tools/bdaext-host/cli/interrupt.h"

namespace zuvi::host {

InterruptWatch::InterruptWatch(std::function<void()> heard) : heard_(std::move(heard)) {
    thread_ = std::make_unique<testkit::TkThread>([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
    {
        testkit::TkLockGuard held(mutex_);
        done_ = true;
    }
    done_changed_.notifyAll();
    thread_->join();
}

void InterruptWatch::Watch() {
    constexpr DWORD kLongMs = 60000;
    for (;;) {
        {
            testkit::TkLockGuard held(mutex_);
            // False means an interrupt or a full minute without one; after the minute the loop
            // simply waits again.
            if (WaitOrInterrupt(done_changed_, held, kLongMs, [this] { return done_; })) return;
        }
        // The mutex is released by now, so a slow heard_ does not keep the destructor from setting
        // done_.
        if (Interrupted()) {
            heard_();
            return;
        }
    }
}

}  // namespace zuvi::host
