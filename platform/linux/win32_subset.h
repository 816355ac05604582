// Our own Linux rendition of the few Win32 names the plug-in and its test kit
// use. Only what the code needs is here, with Win32's meaning: kernel handles
// for threads and manual-reset events, waits with a time-out, the 32-bit
// millisecond tick, modules, ANSI (Windows-1252) <-> UTF-16 and the debugger
// output. It lives in a shared library of its own, as kernel32 does on
// Windows, so that the plug-in library keeps its three exports and the tests
// can steer the seams in platform/seams.h.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZUVI_PLATFORM_API __attribute__((visibility("default")))
#define WINAPI
#define STDMETHODCALLTYPE
#define APIENTRY

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t HRESULT;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef int64_t LONGLONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef struct ZuviModule* HMODULE;
typedef HMODULE HINSTANCE;
typedef intptr_t (*FARPROC)();
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

// A slim lock: storage for the native mutex behind it, all zero when unlocked.
struct SRWLOCK {
    alignas(8) unsigned char Opaque[64];
};
typedef SRWLOCK* PSRWLOCK;

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define CP_ACP 0u
#define MAX_PATH 260
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
#define ERROR_INSUFFICIENT_BUFFER 122u

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

extern "C" {
ZUVI_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, size_t stackSize,
                                      LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                      LPDWORD threadId);
ZUVI_PLATFORM_API DWORD GetCurrentThreadId();
ZUVI_PLATFORM_API DWORD GetCurrentProcessId();
ZUVI_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
ZUVI_PLATFORM_API DWORD GetThreadId(HANDLE thread);
ZUVI_PLATFORM_API void InitializeSRWLock(PSRWLOCK lock);
ZUVI_PLATFORM_API void AcquireSRWLockExclusive(PSRWLOCK lock);
ZUVI_PLATFORM_API void ReleaseSRWLockExclusive(PSRWLOCK lock);
ZUVI_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                      BOOL initialState, LPCWSTR name);
ZUVI_PLATFORM_API BOOL SetEvent(HANDLE event);
ZUVI_PLATFORM_API BOOL ResetEvent(HANDLE event);
ZUVI_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
ZUVI_PLATFORM_API BOOL CloseHandle(HANDLE handle);
ZUVI_PLATFORM_API DWORD GetTickCount();
ZUVI_PLATFORM_API void Sleep(DWORD milliseconds);
ZUVI_PLATFORM_API DWORD GetLastError();
ZUVI_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
ZUVI_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR path);
ZUVI_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
ZUVI_PLATFORM_API BOOL FreeLibrary(HMODULE module);
ZUVI_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module);
[[noreturn]] ZUVI_PLATFORM_API void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
ZUVI_PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source,
                                          int sourceBytes, LPWSTR target, int targetChars);
ZUVI_PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source,
                                          int sourceChars, LPSTR target, int targetBytes,
                                          LPCSTR defaultChar, LPBOOL usedDefaultChar);
ZUVI_PLATFORM_API void OutputDebugStringW(LPCWSTR text);
}
