// The host simulator: loads the plug-in as a host does, on the
// simulated filter and card with a module inserted, feeds it a transport
// stream's service and PMT sections, walks the module's menus and sends
// satellite commands, and shows every event on a timeline.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zuvi::host {

struct HostIo {
    // Answers for "--mmi -" and, when interactive, for the keyboard walk.
    std::istream* in = nullptr;
    // in is a terminal: without --mmi the user walks the menus.
    bool interactive = false;
    // Switches the terminal's echo (off while a hidden answer is typed).
    std::function<void(bool on)> echo;
    // Returns once `in` has a byte to read (true) or an interrupt came
    // (false). Without it a read starts at once, and an interrupt that comes
    // just before the read begins cannot end it.
    std::function<bool()> await_input;
};

// args without the program name; returns the exit code (exit_code.h).
// Events go to out; error messages to err.
int RunHostSimulator(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const HostIo& io = {});

}  // namespace zuvi::host
