// The first Windows process of every run under Wine (cmake/wine-run.sh):
// starts the command line that follows its own name, waits for it, writes
// its exit code to the file ZUVI_WINE_EXIT_FILE names and exits with it.
// A Wine process's Linux exit status keeps only the low byte of its code
// (0xC0000135 ends as 53); only a Windows parent sees the whole of it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// What follows the first word, which the loader reads as CreateProcess does:
// quoted up to the next quote, else up to a blank, no escapes.
const wchar_t* AfterFirstWord(const wchar_t* line) {
    if (*line == L'"') {
        for (++line; *line != L'\0' && *line != L'"'; ++line) {
        }
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

void Report(const char* text, DWORD length) {
    char path[MAX_PATH];
    const DWORD pathLength = GetEnvironmentVariableA("ZUVI_WINE_EXIT_FILE", path, sizeof path);
    if (pathLength == 0 || pathLength >= sizeof path) return;
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text, length, &written, nullptr);
    CloseHandle(file);
}

// "PREFIX0x" and eight hex digits; no formatting library, so that nothing
// but KERNEL32 and the C runtime is loaded before the program starts.
void ReportHex(const char* prefix, DWORD value) {
    char text[64];
    DWORD at = 0;
    while (*prefix != '\0' && at < 40) text[at++] = *prefix++;
    text[at++] = '0';
    text[at++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        text[at++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    text[at++] = '\n';
    Report(text, at);
}

// CreateProcessW may write into the command line, so it gets a copy.
wchar_t g_command[32768];

}  // namespace

int main() {
    lstrcpynW(g_command, AfterFirstWord(GetCommandLineW()), sizeof g_command / sizeof g_command[0]);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    ZeroMemory(&child, sizeof child);
    if (!CreateProcessW(nullptr, g_command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        ReportHex("not started, CreateProcessW's error ", GetLastError());
        ExitProcess(ERROR_FILE_NOT_FOUND);
    }
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(child.hProcess, &code)) {
        ReportHex("no exit code, GetExitCodeProcess's error ", GetLastError());
        ExitProcess(ERROR_INVALID_HANDLE);
    }
    CloseHandle(child.hProcess);
    ReportHex("", code);
    ExitProcess(code);
}
