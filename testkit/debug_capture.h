// Natively, the plug-in's debugger lines as a test or a tool sees them.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/seams.h"
#include "sim/text.h"
#include "sim/tk_lock.h"

#ifndef _WIN32
namespace testkit {

// Collects the debugger lines (as UTF-8) while it lives.
class DebugCapture {
public:
    DebugCapture() { ZuviSetDebugSink(&DebugCapture::Sink, this); }
    ~DebugCapture() { ZuviSetDebugSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines() {
        TkLockGuard held(mutex_);
        return lines_;
    }
    std::vector<std::string> Records() {
        TkLockGuard held(mutex_);
        return records_;
    }
    void Clear() {
        TkLockGuard held(mutex_);
        lines_.clear();
        records_.clear();
    }

private:
    // The recording build's record lines are its recording, not the
    // plug-in's debugger lines: they are kept apart.
    static void Sink(void* context, LPCWSTR text) {
        auto* self = static_cast<DebugCapture*>(context);
        std::string line = utf16ToUtf8(text);
        TkLockGuard held(self->mutex_);
        (line.rfind("zuvi-rec ", 0) == 0 ? self->records_ : self->lines_)
            .push_back(std::move(line));
    }

    TkMutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> records_;
};

}  // namespace testkit
#endif
