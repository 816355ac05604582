// When a replay makes each host call: at its recorded time from the
// replay's start, but no wait for a call's time lasts longer than
// --timeout, as no other wait of the simulator does. A longer recorded gap
// (the host idle, a user away) is cut to --timeout and every later call
// comes that much earlier, so the calls after it keep their recorded
// spacing. Nothing the plug-in decides is hurried by it: a call still waits
// for the worker to do again what it did before the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/platform.h"
#include "sim/tk_lock.h"

namespace zuvi::host {

class ReplayPacing {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The clock, the sleep and the stop a wait uses; the real ones by
    // default (Ctrl-C stops).
    struct Seams {
        std::function<TimePoint()> now;
        std::function<void(DWORD)> sleep;
        std::function<bool()> stop;
    };
    static Seams RealTime();

    ReplayPacing(DWORD timeoutMs, Seams seams);

    // The recorded times count from here.
    void Start();

    struct Waited {
        bool reached = false;  // false: stopped first
        int64_t cutMs = 0;     // how much of this call's gap was not waited
    };
    Waited WaitFor(int64_t recordedMs);

private:
    const DWORD timeoutMs_;
    const Seams seams_;
    testkit::TkMutex mutex_;
    TimePoint start_;
    int64_t cutMs_ = 0;  // all gaps' cuts so far
};

}  // namespace zuvi::host
