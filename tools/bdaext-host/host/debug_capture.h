// The plug-in's debugger lines ("IOCTL Error: ...", "Cannot init MMI!") as
// timeline events. Natively they come through the platform layer's debug
// sink; on Windows through the system's debug-output buffer, the way a
// debug-output viewer reads them, which Wine implements as well.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zuvi::host {

class DebugCapture {
public:
    // `emit` gets each line of this process, trailing blanks and line end removed.
    explicit DebugCapture(std::function<void(const std::string& line)> emit);
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // Hands on a line written but not yet read, so that it comes before
    // whatever the caller shows next. A no-op where lines arrive in the call.
    void Drain();
    // Whether lines can be captured at all (the Windows buffer may be taken).
    bool active() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The text of a line without its trailing blanks and line end.
std::string TrimLine(std::string line);

}  // namespace zuvi::host
