// What the user sees: one entry per event with the time since start, as
// aligned text or as one JSON object per line. Events arrive from the
// host's thread and from the plug-in's worker at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/tk_lock.h"
#include "tools/bdaext-host/output/json.h"

namespace zuvi::host {

struct Event {
    std::string name;                  // the JSON "event"
    std::string source;                // text column: host, plug-in, card, ts, error...
    std::string headline;              // text: the first line
    std::vector<std::string> details;  // text: the lines below it
    JsonObject fields;                 // JSON: after "t_ms" and "event"
};

Event MakeEvent(const char* name, const char* source, std::string headline);

class Timeline {
public:
    Timeline(std::ostream& out, bool json);

    void Emit(const Event& event);
    // Runs before each event is written, outside the timeline's lock, and
    // not again for events it emits itself.
    void SetBeforeEmit(std::function<void()> hook) { before_emit_ = std::move(hook); }
    int64_t ElapsedMs() const;
    bool json() const { return json_; }

private:
    testkit::TkMutex mutex_;
    std::function<void()> before_emit_;
    std::ostream& out_;
    const bool json_;
    const std::chrono::steady_clock::time_point start_;
};

}  // namespace zuvi::host
