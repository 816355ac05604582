// The little a freestanding program for the MSVC target needs: the Win32
// functions it calls, declared here as KERNEL32 exports them (no SDK headers
// exist here), console output, and the test's count of checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZUVI_WINAPI __stdcall
#define ZUVI_IMPORT extern "C" __declspec(dllimport)

typedef void* HANDLE;
typedef void* HMODULE;

ZUVI_IMPORT HMODULE ZUVI_WINAPI LoadLibraryW(const wchar_t* path);
ZUVI_IMPORT void* ZUVI_WINAPI GetProcAddress(HMODULE module, const char* name);
ZUVI_IMPORT int ZUVI_WINAPI FreeLibrary(HMODULE module);
ZUVI_IMPORT uint32_t ZUVI_WINAPI GetModuleFileNameW(HMODULE module, wchar_t* path, uint32_t size);
ZUVI_IMPORT HANDLE ZUVI_WINAPI GetStdHandle(uint32_t which);
ZUVI_IMPORT int ZUVI_WINAPI WriteFile(HANDLE file, const void* data, uint32_t size,
                                      uint32_t* written, void* overlapped);
ZUVI_IMPORT __declspec(noreturn) void ZUVI_WINAPI ExitProcess(uint32_t code);
ZUVI_IMPORT HANDLE ZUVI_WINAPI CreateEventW(void* attributes, int manualReset, int initialState,
                                            const wchar_t* name);
ZUVI_IMPORT int ZUVI_WINAPI SetEvent(HANDLE event);
ZUVI_IMPORT int ZUVI_WINAPI ResetEvent(HANDLE event);
ZUVI_IMPORT uint32_t ZUVI_WINAPI WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
ZUVI_IMPORT int ZUVI_WINAPI CloseHandle(HANDLE handle);
ZUVI_IMPORT void ZUVI_WINAPI Sleep(uint32_t milliseconds);
ZUVI_IMPORT uint32_t ZUVI_WINAPI GetTickCount();
ZUVI_IMPORT uint32_t ZUVI_WINAPI GetCurrentThreadId();

// Defined in msvc_runtime.cpp: the compiler calls them for record copies.
extern "C" void* memset(void* destination, int value, size_t length);
extern "C" void* memcpy(void* destination, const void* source, size_t length);

namespace msvc_host {

// Output on standard output, written at once (several threads print).
void Say(const char* text);
void SayLine(const char* text, const char* detail = nullptr);
void SayHex(const void* bytes, size_t length);
void SayNumber(const char* before, uint32_t number, const char* after);

// One check of the run: counted, and printed when it fails.
bool Check(bool ok, const char* what);
int FailedChecks();
int PassedChecks();

bool SameBytes(const void* a, const void* b, size_t length);
bool SameText(const wchar_t* a, const wchar_t* b);  // both NUL-terminated
bool AllZero(const void* bytes, size_t length);

// Mutual exclusion between the host's thread and the plug-in's worker.
class SpinLock {
public:
    void Lock() {
        while (__atomic_exchange_n(&m_Flag, 1, __ATOMIC_ACQUIRE) != 0) {
        }
    }
    void Unlock() { __atomic_store_n(&m_Flag, 0, __ATOMIC_RELEASE); }

private:
    int m_Flag = 0;
};

class Locked {
public:
    explicit Locked(SpinLock& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~Locked() { m_Lock.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SpinLock& m_Lock;
};

}  // namespace msvc_host
