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
    void Clear() {
        TkLockGuard held(mutex_);
        lines_.clear();
    }

private:
    static void Sink(void* context, LPCWSTR text) {
        auto* self = static_cast<DebugCapture*>(context);
        TkLockGuard held(self->mutex_);
        self->lines_.push_back(utf16ToUtf8(text));
    }

    TkMutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testkit
#endif
