// A host call that cannot be cut short (one DiSEqC message's repeats are a
// single wait inside SendSatCommand) holds the host's thread: a watch beside
// it says at once that Ctrl-C was heard, rather than when the call returns.
#pragma once

#include <functional>
#include <memory>

#include "sim/tk_lock.h"
#include "sim/tk_thread.h"

namespace zuvi::host {

class InterruptWatch {
public:
    // `heard` runs on the watch's own thread, once, if Ctrl-C comes before
    // the watch ends.
    explicit InterruptWatch(std::function<void()> heard);
    // Ends the watch and waits for it.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    void Watch();

    std::function<void()> heard_;
    testkit::TkMutex mutex_;
    testkit::TkCondition done_changed_;
    bool done_ = false;
    std::unique_ptr<testkit::TkThread> thread_;
};

}  // namespace zuvi::host
