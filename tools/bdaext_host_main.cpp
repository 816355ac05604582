// bdaext-host: the host simulator (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "tools/host_simulator.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

bool StdinIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// Reads the current mode first and changes the echo bit alone, so the terminal's other settings
// survive.
void Echo(bool on) {
#ifdef _WIN32
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Fails when input is not a console, a pipe for example; there is then no echo to change.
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
    // TCSANOW applies the change at once, before the next line is read.
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes as the native build: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // Skips argv[0], the program's name, so the simulator gets the arguments alone.
    const std::vector<std::string> args(argv + 1, argv + argc);
    zuvi::host::HostIo io;
    io.in = &std::cin;
    // Keyboard answers depend on this: piped input is not treated as a user typing.
    io.interactive = StdinIsTerminal();
    io.echo = Echo;
    return zuvi::host::RunHostSimulator(args, std::cout, std::cerr, io);
}
