// bdaext-host: the host simulator (see --help).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/bdaext-host/cli/interrupt.h"
#include "tools/bdaext-host/cli/simulator.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// A console, not merely a character device: the null device is one too.
bool StdinIsTerminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

void Echo(bool on) {
#ifdef _WIN32
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return;
    SetConsoleMode(input, on ? (mode | ENABLE_ECHO_INPUT) : (mode & ~ENABLE_ECHO_INPUT));
#else
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    if (on) {
        t.c_lflag |= ECHO;
    } else {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
#endif
}

// Ctrl-C only raises the flag; the run then tears down as usual. A read of
// the keyboard is interrupted rather than restarted.
#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    zuvi::host::RequestInterrupt();
    return TRUE;
}
#else
void OnSignal(int) { zuvi::host::RequestInterrupt(); }
#endif

#ifndef _WIN32
// Looks at the flag between short waits for standard input, so that an
// interrupt raised just before a read would have begun still ends it.
bool AwaitStdin() {
    constexpr int kSliceMs = 20;
    for (;;) {
        if (zuvi::host::Interrupted()) return false;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, kSliceMs) > 0) return !zuvi::host::Interrupted();
    }
}
#endif

void CatchInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes as the native build: no CR before each LF, and the
    // stream on standard input read as it is.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    CatchInterrupt();
    const std::vector<std::string> args(argv + 1, argv + argc);
    zuvi::host::HostIo io;
    io.in = &std::cin;
    io.interactive = StdinIsTerminal();
    io.echo = Echo;
#ifndef _WIN32
    // Unbuffered, so that a line already read from the descriptor never
    // waits in stdio's buffer where AwaitStdin cannot see it.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    io.await_input = AwaitStdin;
#endif
    return zuvi::host::RunHostSimulator(args, std::cout, std::cerr, io);
}
