// Tests of the platform layer: the Win32 subset the plug-in uses, with
// Win32's meaning. The first part runs on both builds (natively against our
// layer, on Windows/Wine against the real system, which keeps the two
// honest); then the plug-in's real guarded load, on Windows only; the last
// part needs the native layer's seams, its guarded load and its own path
// conventions.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/seams.h"
#endif

namespace {

using WString = std::basic_string<WCHAR>;

constexpr DWORD kLongWait = 10000;  // "forever" for a test that would otherwise hang

// ---------------------------------------------------------------- helpers

struct EventHandle {
    explicit EventHandle(BOOL manualReset, BOOL initialState = FALSE)
        : handle(CreateEventW(nullptr, manualReset, initialState, nullptr)) {}
    ~EventHandle() {
        if (handle != nullptr) CloseHandle(handle);
    }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    HANDLE handle;
};

WString ExecutablePath() {
    WCHAR buffer[4096];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    return WString(buffer, length);
}

// "<the test program's directory>\<name>": where the fixtures are, built the
// way the plug-in builds the engine's path.
WString BesideExecutable(const WString& name) {
    WString path = ExecutablePath();
    return path.substr(0, path.find_last_of(ZUVI_W('\\')) + 1) + name;
}

const WCHAR kEngineName[] = ZUVI_W("HalvaneEngine.dll");
const WCHAR kFaultingEngineName[] = ZUVI_W("faulting_engine\\HalvaneEngine.dll");
const WCHAR kPinnedWorkerName[] = ZUVI_W("zuvi_pinned_worker.dll");

typedef void (*SetThreadNameFn)(uint32_t, const char*);
typedef int (*NamedThreadsFn)(uint32_t*, char (*)[32], int);
typedef void (*ResetFn)();
typedef HANDLE (*StartPinnedWorkerFn)(HANDLE, DWORD, DWORD*);

// Whether a module of that file is loaded in this process.
bool IsLoaded(const WString& path) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(),
                              &module) != FALSE;
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    // Through void (*)(), the generic function pointer type (no cast warning).
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// ------------------------------------------------------------------ events

TEST(PlatformEvent, ManualResetStaysSignalledUntilReset) {
    EventHandle event(TRUE);
    ASSERT_NE(event.handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event.handle));
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0);  // a wait does not reset it
    EXPECT_EQ(WaitForSingleObject(event.handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event.handle));
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(event.handle));  // resetting a reset event is fine

    EventHandle initiallySet(TRUE, TRUE);
    EXPECT_EQ(WaitForSingleObject(initiallySet.handle, 0), WAIT_OBJECT_0);
}

TEST(PlatformEvent, AutoResetReleasesOneWaitPerSet) {
    EventHandle event(FALSE, TRUE);
    ASSERT_NE(event.handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0);  // takes the signal
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event.handle));
    EXPECT_TRUE(SetEvent(event.handle));  // does not count
    EXPECT_EQ(WaitForSingleObject(event.handle, 50), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
}

struct Waiters {
    HANDLE event;
    std::atomic<int> woken{0};
};

DWORD WINAPI WaitOnceThenCount(LPVOID parameter) {
    auto* waiters = static_cast<Waiters*>(parameter);
    const DWORD result = WaitForSingleObject(waiters->event, kLongWait);
    if (result == WAIT_OBJECT_0) waiters->woken.fetch_add(1);
    return result;
}

// Three threads, each blocked in one wait on the event.
void StartWaiters(Waiters& waiters, HANDLE (&threads)[3]) {
    for (HANDLE& thread : threads) {
        thread = CreateThread(nullptr, 0, WaitOnceThenCount, &waiters, 0, nullptr);
        ASSERT_NE(thread, nullptr);
    }
    Sleep(50);  // let them block
}

// Each thread ended, its one wait released by the event.
void ExpectEachWaitReleased(HANDLE (&threads)[3]) {
    for (HANDLE thread : threads) {
        EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0) << "a waiter missed the set";
        CloseHandle(thread);
    }
}

bool WaitUntil(const std::atomic<int>& value, int expected) {
    for (int i = 0; i < 1000 && value.load() != expected; ++i) Sleep(10);
    return value.load() == expected;
}

TEST(PlatformEvent, AutoResetWakesExactlyOneOfSeveralWaiters) {
    EventHandle event(FALSE);
    Waiters waiters;
    waiters.event = event.handle;
    HANDLE threads[3];
    ASSERT_NO_FATAL_FAILURE(StartWaiters(waiters, threads));
    EXPECT_EQ(waiters.woken.load(), 0);
    for (int set = 1; set <= 3; ++set) {
        EXPECT_TRUE(SetEvent(event.handle));
        EXPECT_TRUE(WaitUntil(waiters.woken, set));
        Sleep(30);
        EXPECT_EQ(waiters.woken.load(), set) << "one set woke more than one waiter";
    }
    ExpectEachWaitReleased(threads);
}

// Windows releases every thread waiting on a manual-reset event when it is
// set, even when a reset follows at once: the worker's wake relies on it.
TEST(PlatformEvent, ManualResetSetThenResetReleasesEveryWaiter) {
    EventHandle event(TRUE);
    Waiters waiters;
    waiters.event = event.handle;
    HANDLE threads[3];
    ASSERT_NO_FATAL_FAILURE(StartWaiters(waiters, threads));
    EXPECT_TRUE(SetEvent(event.handle));
    EXPECT_TRUE(ResetEvent(event.handle));
    ExpectEachWaitReleased(threads);
    // Later waits see the reset.
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
}

struct DelayedSet {
    HANDLE event;
    DWORD delay;
};

DWORD WINAPI SetAfterDelay(LPVOID parameter) {
    auto* job = static_cast<DelayedSet*>(parameter);
    Sleep(job->delay);
    SetEvent(job->event);
    return 0;
}

TEST(PlatformEvent, WaitEndsWhenAnotherThreadSets) {
    for (const BOOL manualReset : {TRUE, FALSE}) {
        EventHandle event(manualReset);
        DelayedSet job{event.handle, 50};
        HANDLE thread = CreateThread(nullptr, 0, SetAfterDelay, &job, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        const DWORD before = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(event.handle, kLongWait), WAIT_OBJECT_0);
        EXPECT_LT(GetTickCount() - before, kLongWait / 2);
        EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
}

TEST(PlatformEvent, FiniteWaitTimesOut) {
    EventHandle event(TRUE);
    const DWORD before = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(event.handle, 120), WAIT_TIMEOUT);
    const DWORD elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 100u);  // the tick's granularity on Windows is ~16 ms
    EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformEvent, BadHandlesFail) {
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_FALSE(CloseHandle(nullptr));
}

// ----------------------------------------------------------------- threads

struct ThreadJob {
    HANDLE go;
    DWORD result;
    std::atomic<DWORD> idInside{0};
};

DWORD WINAPI WaitForGoThenReturn(LPVOID parameter) {
    auto* job = static_cast<ThreadJob*>(parameter);
    job->idInside.store(GetCurrentThreadId());
    WaitForSingleObject(job->go, INFINITE);
    return job->result;
}

TEST(PlatformThread, ExitCodeAndWaitingOnTheThread) {
    EventHandle go(TRUE);
    ThreadJob job{go.handle, 1234};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenReturn, &job, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);

    SetEvent(go.handle);
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(job.idInside.load(), id);  // the id CreateThread gave is the thread's own
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 1234u);
    // An ended thread stays signalled for as long as its handle is open.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(PlatformThread, EventsAndThreadsAreDifferentObjects) {
    EventHandle go(TRUE, TRUE);
    ThreadJob job{go.handle, 0};
    HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenReturn, &job, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(go.handle, &code));
    CloseHandle(thread);
}

TEST(PlatformThread, CurrentThreadIdIsStableAndNonZero) {
    const DWORD id = GetCurrentThreadId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetCurrentThreadId(), id);
}

// ------------------------------------------------------------- code page

// Windows-1252's own characters are the same on both builds; 1252 is named
// explicitly so that the test does not depend on Wine's ANSI code page.
constexpr UINT kCp1252 = 1252;

TEST(PlatformCodePage, AnsiToUtf16) {
    // é ü €, then the five bytes 1252 leaves undefined, then the NUL.
    const char ansi[] = "\xE9\xFC\x80\x81\x8D\x8F\x90\x9D";
    const WCHAR expected[] = {0x00E9, 0x00FC, 0x20AC, 0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0};
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, ansi, -1, nullptr, 0), 9);  // with the NUL
    WCHAR wide[16];
    std::fill(std::begin(wide), std::end(wide), WCHAR{0x7777});
    ASSERT_EQ(MultiByteToWideChar(kCp1252, 0, ansi, -1, wide, 16), 9);
    EXPECT_EQ(std::memcmp(wide, expected, sizeof expected), 0);

    // An explicit length converts exactly that many bytes and no NUL.
    std::fill(std::begin(wide), std::end(wide), WCHAR{0x7777});
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, ansi, 3, nullptr, 0), 3);
    ASSERT_EQ(MultiByteToWideChar(kCp1252, 0, ansi, 3, wide, 16), 3);
    EXPECT_EQ(wide[2], 0x20AC);
    EXPECT_EQ(wide[3], 0x7777);

    // Too small a target: 0 and ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, ansi, -1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(PlatformCodePage, EveryByteRoundTrips) {
    for (int value = 1; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        WCHAR wide = 0;
        ASSERT_EQ(MultiByteToWideChar(kCp1252, 0, &byte, 1, &wide, 1), 1) << value;
        char back = 0;
        BOOL usedDefault = TRUE;
        ASSERT_EQ(WideCharToMultiByte(kCp1252, 0, &wide, 1, &back, 1, nullptr, &usedDefault), 1)
            << value;
        EXPECT_EQ(static_cast<unsigned char>(back), value);
        EXPECT_FALSE(usedDefault) << value;
    }
}

TEST(PlatformCodePage, Utf16ToAnsi) {
    const WCHAR wide[] = {0x00E9, 0x00FC, 0x20AC, 0x0081, 0x0041, 0};
    EXPECT_EQ(WideCharToMultiByte(kCp1252, 0, wide, -1, nullptr, 0, nullptr, nullptr), 6);
    char ansi[16];
    std::memset(ansi, 0x55, sizeof ansi);
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(kCp1252, 0, wide, -1, ansi, 16, nullptr, &usedDefault), 6);
    EXPECT_STREQ(ansi,
                 "\xE9\xFC\x80\x81"
                 "A");
    EXPECT_FALSE(usedDefault);

    // U+4E2D is not in 1252: the default character, and the flag says so.
    const WCHAR foreign[] = {0x0041, 0x4E2D, 0x0042};
    std::memset(ansi, 0x55, sizeof ansi);
    ASSERT_EQ(WideCharToMultiByte(kCp1252, 0, foreign, 3, ansi, 16, nullptr, &usedDefault), 3);
    EXPECT_EQ(std::string(ansi, 3), "A?B");
    EXPECT_TRUE(usedDefault);
    const char hash = '#';
    ASSERT_EQ(WideCharToMultiByte(kCp1252, 0, foreign, 3, ansi, 16, &hash, &usedDefault), 3);
    EXPECT_EQ(std::string(ansi, 3), "A#B");

    EXPECT_EQ(WideCharToMultiByte(kCp1252, 0, wide, -1, ansi, 5, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// ----------------------------------------------------------------- modules

TEST(PlatformModule, ExecutablePathTruncatesLikeWindows) {
    const WString path = ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.find(ZUVI_W('/')), WString::npos);
    EXPECT_NE(path.find(ZUVI_W('\\')), WString::npos);
    const auto length = static_cast<DWORD>(path.size());

    std::vector<WCHAR> buffer(length + 8, WCHAR{0x7777});
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length + 1), length);  // just fits
    EXPECT_EQ(WString(buffer.data()), path);

    // One character short: the size as result and ERROR_INSUFFICIENT_BUFFER.
    std::fill(buffer.begin(), buffer.end(), WCHAR{0x7777});
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length), length);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WString(buffer.data(), length - 1), path.substr(0, length - 1));
    EXPECT_EQ(buffer[length], 0x7777);
#ifndef _WIN32
    // Windows since Vista also ends the cut string with a NUL in the last
    // place, and so does our layer (Wine, like Windows XP, leaves it out).
    EXPECT_EQ(buffer[length - 1], 0);
    std::fill(buffer.begin(), buffer.end(), WCHAR{0x7777});
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), 1), 1u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0x7777);
#endif
}

TEST(PlatformModule, LoadsTheEngineBesideTheExecutable) {
    const WString path = BesideExecutable(kEngineName);
    HMODULE engine = LoadLibraryW(path.c_str());
    ASSERT_NE(engine, nullptr);
    auto setName = Export<SetThreadNameFn>(engine, "InternalDebug_SetThreadName");
    auto named = Export<NamedThreadsFn>(engine, "EngineNamedThreads");
    auto reset = Export<ResetFn>(engine, "EngineResetNamedThreads");
    ASSERT_NE(setName, nullptr);
    ASSERT_NE(named, nullptr);
    ASSERT_NE(reset, nullptr);
    reset();
    setName(42, "TessaroCI2");
    uint32_t ids[4] = {};
    char names[4][32] = {};
    ASSERT_EQ(named(ids, names, 4), 1);
    EXPECT_EQ(ids[0], 42u);
    EXPECT_STREQ(names[0], "TessaroCI2");

    EXPECT_EQ(GetProcAddress(engine, "NoSuchExport"), nullptr);

    WCHAR reported[1024];
    const DWORD length = GetModuleFileNameW(engine, reported, 1024);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(WString(reported, length), path);

    // A second load of the same file gives the same module.
    HMODULE again = LoadLibraryW(path.c_str());
    EXPECT_EQ(again, engine);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(engine));

    EXPECT_EQ(LoadLibraryW(BesideExecutable(ZUVI_W("NoSuchLibrary.dll")).c_str()), nullptr);
}

TEST(PlatformModule, ModuleHandleFromAnAddress) {
    HMODULE engine = LoadLibraryW(BesideExecutable(kEngineName).c_str());
    ASSERT_NE(engine, nullptr);
    auto setName = Export<SetThreadNameFn>(engine, "InternalDebug_SetThreadName");
    ASSERT_NE(setName, nullptr);
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(setName), &fromAddress));
    EXPECT_EQ(fromAddress, engine);
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(setName), &fromAddress));
    EXPECT_EQ(fromAddress, engine);
    EXPECT_TRUE(FreeLibrary(fromAddress));  // the reference it took
    EXPECT_TRUE(FreeLibrary(engine));

    // An address in the program itself gives the program.
    HMODULE program = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ExecutablePath), &program));
    WCHAR reported[4096];
    const DWORD length = GetModuleFileNameW(program, reported, 4096);
    EXPECT_EQ(WString(reported, length), ExecutablePath());
}

// A worker running code of a library the loader has already let go of ends
// through FreeLibraryAndExitThread: the library goes away with its last
// reference and the thread ends with the given code, never returning into
// the unmapped code.
TEST(PlatformModule, FreeLibraryAndExitThreadFromTheLibrarysOwnWorker) {
    const WString path = BesideExecutable(kPinnedWorkerName);
    HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    auto start = Export<StartPinnedWorkerFn>(library, "StartPinnedWorker");
    ASSERT_NE(start, nullptr);
    EventHandle release(TRUE);
    DWORD id = 0;
    HANDLE worker = start(release.handle, 77, &id);
    ASSERT_NE(worker, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(FreeLibrary(library));  // the worker's reference keeps it loaded

    HMODULE stillThere = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(),
                                   &stillThere));
    EXPECT_EQ(stillThere, library);

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(worker, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(release.handle);
    ASSERT_EQ(WaitForSingleObject(worker, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(worker, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_TRUE(CloseHandle(worker));

    HMODULE gone = nullptr;
    EXPECT_FALSE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &gone))
        << "the last reference was the worker's";
}

#ifdef _WIN32
// ------------------------------------------------- the real guard (Windows)

TEST(PlatformGuardedLoad, AnExceptionInsideTheLoadYieldsNull) {
    // The loader may itself catch what a library's DllMain raises (Wine's
    // does), so the guard is shown on one it leaves alone: an access
    // violation reading the path.
    void* unreadable = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(unreadable, nullptr);
    EXPECT_EQ(GuardedLoadLibraryW(static_cast<LPCWSTR>(unreadable)), nullptr);
    VirtualFree(unreadable, 0, MEM_RELEASE);

    const WString faulting = BesideExecutable(kFaultingEngineName);
    EXPECT_EQ(GuardedLoadLibraryW(faulting.c_str()), nullptr);
    EXPECT_FALSE(IsLoaded(faulting));

    // The guard is left as it was: a working library loads through it.
    HMODULE engine = GuardedLoadLibraryW(BesideExecutable(kEngineName).c_str());
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(FreeLibrary(engine));
}
#endif

#ifndef _WIN32
// ===================================================== native layer only

std::string Utf8ExecutablePath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string Utf8BesideExecutable(const std::string& name) {
    const std::string path = Utf8ExecutablePath();
    return path.substr(0, path.rfind('/') + 1) + name;
}

WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// Waits until the live kernel objects drop to the expected count (threads
// release theirs just after they signal their end).
bool LiveObjectsBecome(long expected) {
    for (int i = 0; i < 1000 && ZuviLiveKernelObjects() != expected; ++i) Sleep(5);
    return ZuviLiveKernelObjects() == expected;
}

TEST(PlatformNative, BadAndClosedHandles) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);  // never dereferenced
    EXPECT_EQ(GetLastError(), 6u);                          // ERROR_INVALID_HANDLE
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_FALSE(SetEvent(event));
    int notAnObject = 0;
    EXPECT_EQ(WaitForSingleObject(&notAnObject, INFINITE), WAIT_FAILED);
    EXPECT_EQ(ZuviRealWait(&notAnObject, 10), WAIT_FAILED);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, ZUVI_W("Named")), nullptr);  // unsupported
}

TEST(PlatformNative, LiveKernelObjectsCountOpenAndRunning) {
    const long baseline = ZuviLiveKernelObjects();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline + 1);
    EventHandle go(TRUE);  // +1
    ThreadJob job{go.handle, 5};
    HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenReturn, &job, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline + 3);
    // A running thread whose handle is closed still lives...
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline + 3);
    SetEvent(go.handle);
    // ... until it ends.
    EXPECT_TRUE(LiveObjectsBecome(baseline + 2));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline + 1);

    // Once a wait has seen a thread end, closing its handle frees it there
    // and then: a leak check right after needs no polling.
    HANDLE ended = CreateThread(nullptr, 0, WaitForGoThenReturn, &job, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(ended));
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline + 1);
}

struct SelfClosing {
    HANDLE ready;
    HANDLE self = nullptr;
    std::atomic<BOOL> closed{FALSE};
};

DWORD WINAPI CloseOwnHandle(LPVOID parameter) {
    auto* job = static_cast<SelfClosing*>(parameter);
    WaitForSingleObject(job->ready, INFINITE);
    job->closed.store(CloseHandle(job->self));
    Sleep(20);  // keeps running with no handle left
    return 0;
}

TEST(PlatformNative, ThreadClosesItsOwnHandle) {
    const long baseline = ZuviLiveKernelObjects();
    {
        EventHandle ready(TRUE);
        SelfClosing job;
        job.ready = ready.handle;
        job.self = CreateThread(nullptr, 0, CloseOwnHandle, &job, 0, nullptr);
        ASSERT_NE(job.self, nullptr);
        SetEvent(ready.handle);
        for (int i = 0; i < 1000 && !job.closed.load(); ++i) Sleep(5);
        EXPECT_TRUE(job.closed.load());
        EXPECT_TRUE(LiveObjectsBecome(baseline + 1));  // only the event is left
    }
    EXPECT_EQ(ZuviLiveKernelObjects(), baseline);
}

void* RecordForeignThreadId(void* out) {
    static_cast<std::atomic<DWORD>*>(out)->store(GetCurrentThreadId());
    return nullptr;
}

TEST(PlatformNative, ThreadIdsAreUniqueAlsoForForeignThreads) {
    std::atomic<DWORD> first{0};
    std::atomic<DWORD> second{0};
    pthread_t a;
    pthread_t b;
    ASSERT_EQ(pthread_create(&a, nullptr, RecordForeignThreadId, &first), 0);
    ASSERT_EQ(pthread_create(&b, nullptr, RecordForeignThreadId, &second), 0);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    EXPECT_NE(first.load(), 0u);
    EXPECT_NE(second.load(), 0u);
    EXPECT_NE(first.load(), second.load());
    EXPECT_NE(first.load(), GetCurrentThreadId());
    EXPECT_NE(second.load(), GetCurrentThreadId());
}

DWORD WINAPI FailAndReportLastError(LPVOID) {
    CloseHandle(nullptr);
    return GetLastError();
}

TEST(PlatformNative, LastErrorIsPerThread) {
    WCHAR wide[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, wide, 4), 0);
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    HANDLE thread = CreateThread(nullptr, 0, FailAndReportLastError, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 6u);  // ERROR_INVALID_HANDLE, on that thread
    CloseHandle(thread);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// ------------------------------------------------------------------ seams

DWORD ReadTick(void* context) { return static_cast<std::atomic<DWORD>*>(context)->load(); }

TEST(PlatformNative, TickCountWrapsThroughTheSeam) {
    std::atomic<DWORD> tick{0xFFFFFF00u};
    ZuviSetTickSource(ReadTick, &tick);
    const DWORD start = GetTickCount();
    EXPECT_EQ(start, 0xFFFFFF00u);
    tick.store(0x000000FFu);  // wrapped past 2^32
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(elapsed, 0x1FFu);  // the true 511 ms
    ZuviSetTickSource(nullptr, nullptr);

    // The real tick is CLOCK_MONOTONIC's milliseconds in 32 bits.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto expected = static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                             static_cast<uint64_t>(now.tv_nsec) / 1000000u);
    EXPECT_LE(GetTickCount() - expected, 50u);
}

struct SleepRecord {
    std::vector<DWORD> calls;
};

void RecordSleep(void* context, DWORD milliseconds) {
    static_cast<SleepRecord*>(context)->calls.push_back(milliseconds);
}

TEST(PlatformNative, SleepHookReplacesSleeping) {
    SleepRecord record;
    ZuviSetSleepHook(RecordSleep, &record);
    const DWORD before = GetTickCount();
    Sleep(60000);
    Sleep(15);
    ZuviSetSleepHook(nullptr, nullptr);
    EXPECT_LT(GetTickCount() - before, 1000u);
    EXPECT_EQ(record.calls, (std::vector<DWORD>{60000, 15}));

    const DWORD start = GetTickCount();
    Sleep(30);
    EXPECT_GE(GetTickCount() - start, 29u);  // real sleeping again
    EXPECT_EQ(record.calls.size(), 2u);
}

struct WaitRecord {
    std::vector<std::pair<HANDLE, DWORD>> calls;
    DWORD answer = WAIT_TIMEOUT;
    bool callRealWait = false;
};

DWORD RecordWait(void* context, HANDLE handle, DWORD milliseconds) {
    auto* record = static_cast<WaitRecord*>(context);
    record->calls.emplace_back(handle, milliseconds);
    if (record->callRealWait) return ZuviRealWait(handle, 0);
    return record->answer;
}

TEST(PlatformNative, WaitHookSeesFiniteWaitsOnly) {
    EventHandle event(TRUE, TRUE);  // signalled
    WaitRecord record;
    ZuviSetWaitHook(RecordWait, &record);
    // The hook decides the result of a finite wait: here a time-out,
    // though the event is set, and without waiting 200 s.
    EXPECT_EQ(WaitForSingleObject(event.handle, 200000), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event.handle, INFINITE), WAIT_OBJECT_0);  // never hooked
    EXPECT_EQ(ZuviRealWait(event.handle, 5), WAIT_OBJECT_0);                // bypasses the hook
    record.callRealWait = true;
    EXPECT_EQ(WaitForSingleObject(event.handle, 100), WAIT_OBJECT_0);
    ZuviSetWaitHook(nullptr, nullptr);
    EXPECT_EQ(WaitForSingleObject(event.handle, 10), WAIT_OBJECT_0);

    ASSERT_EQ(record.calls.size(), 3u);
    EXPECT_EQ(record.calls[0], std::make_pair(event.handle, DWORD{200000}));
    EXPECT_EQ(record.calls[1], std::make_pair(event.handle, DWORD{0}));
    EXPECT_EQ(record.calls[2], std::make_pair(event.handle, DWORD{100}));
}

struct DebugLines {
    std::vector<std::u16string> lines;
    std::vector<DWORD> threads;
};

void CaptureDebugLine(void* context, LPCWSTR text) {
    auto* capture = static_cast<DebugLines*>(context);
    capture->lines.emplace_back(text);
    capture->threads.push_back(GetCurrentThreadId());
}

TEST(PlatformNative, DebugOutputGoesToTheSinkOrStandardError) {
    DebugLines capture;
    ZuviSetDebugSink(CaptureDebugLine, &capture);
    OutputDebugStringW(u"IOCTL Error: QORLIX_IOCTL_CI_GET_STATE_Fun failed! \n");
    OutputDebugStringW(u"Cannot init MMI!\n");
    OutputDebugStringW(nullptr);
    ZuviSetDebugSink(nullptr, nullptr);
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0], u"IOCTL Error: QORLIX_IOCTL_CI_GET_STATE_Fun failed! \n");
    EXPECT_EQ(capture.lines[1], u"Cannot init MMI!\n");
    EXPECT_EQ(capture.threads[0], GetCurrentThreadId());

    testing::internal::CaptureStderr();
    OutputDebugStringW(u"caf\u00E9 \u20AC \U0001F600\n");
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n");
    EXPECT_EQ(capture.lines.size(), 2u);
}

TEST(PlatformNative, ExecutablePathOverrideAndSeparators) {
    ZuviSetExecutablePath("/opt/host/bin/TunerHost.exe");
    EXPECT_EQ(ExecutablePath(), u"\\opt\\host\\bin\\TunerHost.exe");
    EXPECT_EQ(BesideExecutable(kEngineName), u"\\opt\\host\\bin\\HalvaneEngine.dll");
    ZuviSetExecutablePath(nullptr);
    WString expected = Wide(Utf8ExecutablePath());
    for (WCHAR& c : expected) {
        if (c == u'/') c = u'\\';
    }
    EXPECT_EQ(ExecutablePath(), expected);
}

// Linux paths are bytes: a directory named in UTF-8 and one whose name is
// not UTF-8 at all both survive GetModuleFileNameW -> LoadLibraryW.
TEST(PlatformNative, PathsThatAreNotAsciiRoundTrip) {
    std::ifstream original(Utf8BesideExecutable("HalvaneEngine.dll"), std::ios::binary);
    ASSERT_TRUE(original.good());
    const std::string image((std::istreambuf_iterator<char>(original)),
                            std::istreambuf_iterator<char>());
    char base[] = "/tmp/zuvi_platform_test_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string directory = std::string(base) + "/caf\xC3\xA9 \xFF";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string engine = directory + "/HalvaneEngine.dll";
    std::ofstream(engine, std::ios::binary) << image;

    ZuviSetExecutablePath((directory + "/host.exe").c_str());
    const WString path = BesideExecutable(kEngineName);
    ZuviSetExecutablePath(nullptr);
    EXPECT_NE(path.find(u"caf\u00E9 \xDCFF\\"), WString::npos);  // the lone byte, escaped
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    WCHAR reported[1024];
    const DWORD length = GetModuleFileNameW(module, reported, 1024);
    EXPECT_EQ(WString(reported, length), path);
    EXPECT_TRUE(FreeLibrary(module));

    unlink(engine.c_str());
    rmdir(directory.c_str());
    rmdir(base);
}

// -------------------------------------------------------- code page, native

TEST(PlatformNative, CodePageDetails) {
    // A surrogate pair is one character, and it is not in 1252.
    const WCHAR emoji[] = {0x0041, 0xD83D, 0xDE00, 0x0042, 0};
    char ansi[8];
    BOOL usedDefault = FALSE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, emoji, -1, ansi, 8, nullptr, &usedDefault), 4);
    EXPECT_STREQ(ansi, "A?B");
    EXPECT_TRUE(usedDefault);

    // A target too small is filled as far as it goes.
    std::memset(ansi, 0x55, sizeof ansi);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcdef", -1, ansi, 3, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(ansi, 4), "abc\x55");
    WCHAR wide[8];
    std::fill(std::begin(wide), std::end(wide), WCHAR{0x7777});
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80xyz", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(wide[0], 0x20AC);
    EXPECT_EQ(wide[1], u'x');
    EXPECT_EQ(wide[2], 0x7777);

    // The C1 controls 1252 does not define map back; the others it replaces
    // by its own characters are not in it.
    const WCHAR controls[] = {0x0081, 0x0080, 0x009F};
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, controls, 3, ansi, 8, nullptr, &usedDefault), 3);
    EXPECT_EQ(std::string(ansi, 3), "\x81??");

    // Bad arguments.
    EXPECT_EQ(MultiByteToWideChar(65001, 0, "a", -1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 8), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 8), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0x80000000u, u"a", -1, ansi, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), 1004u);  // ERROR_INVALID_FLAGS
}

// ---------------------------------------------------------- guarded load
// Natively the guard is a plain load; a fault is what the seam makes of a
// chosen path (faulting_engine/ holds a working engine here, so anything of
// it that got loaded would show). The real fault runs on Windows.

// Faults the guarded loads of one path and counts every guarded load.
struct FaultingPath {
    explicit FaultingPath(const WString& faulting) : path(faulting) {
        ZuviSetGuardedLoadFault(&FaultingPath::Ask, this);
    }
    ~FaultingPath() { ZuviSetGuardedLoadFault(nullptr, nullptr); }
    FaultingPath(const FaultingPath&) = delete;
    FaultingPath& operator=(const FaultingPath&) = delete;

    static BOOL Ask(void* context, LPCWSTR candidate) {
        auto* self = static_cast<FaultingPath*>(context);
        self->asked.fetch_add(1);
        return self->path == candidate ? TRUE : FALSE;
    }

    const WString path;
    std::atomic<int> asked{0};
};

struct LoadJob {
    WString path;
    HMODULE result = nullptr;
    DWORD error = 0;
};

DWORD WINAPI GuardedLoadJob(LPVOID parameter) {
    auto* job = static_cast<LoadJob*>(parameter);
    job->result = GuardedLoadLibraryW(job->path.c_str());
    job->error = GetLastError();
    return 0;
}

TEST(PlatformGuardedLoad, NormalLibraryLoads) {
    HMODULE engine = GuardedLoadLibraryW(BesideExecutable(kEngineName).c_str());
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(GetProcAddress(engine, "InternalDebug_SetThreadName"), nullptr);
    auto loads = Export<int (*)()>(engine, "EngineLoadCount");
    ASSERT_NE(loads, nullptr);
    EXPECT_EQ(loads(), 1);
    EXPECT_TRUE(FreeLibrary(engine));
    EXPECT_EQ(GuardedLoadLibraryW(BesideExecutable(ZUVI_W("NoSuchLibrary.dll")).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), 126u);  // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(GuardedLoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);  // ERROR_INVALID_PARAMETER
}

TEST(PlatformGuardedLoad, AFaultYieldsNullAndLeavesNothingLoaded) {
    const WString path = BesideExecutable(kFaultingEngineName);
    const WString other = BesideExecutable(kEngineName);
    {
        FaultingPath fault(path);
        EXPECT_EQ(GuardedLoadLibraryW(path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), 1114u);  // ERROR_DLL_INIT_FAILED
        EXPECT_FALSE(IsLoaded(path));

        // Only that path faults, and only under the guard.
        HMODULE engine = GuardedLoadLibraryW(other.c_str());
        EXPECT_NE(engine, nullptr);
        if (engine != nullptr) FreeLibrary(engine);
        EXPECT_EQ(fault.asked.load(), 2);
        HMODULE plain = LoadLibraryW(path.c_str());
        EXPECT_NE(plain, nullptr);
        EXPECT_EQ(fault.asked.load(), 2);
        if (plain != nullptr) FreeLibrary(plain);
    }
    // The next try, once nothing faults, loads the library afresh.
    HMODULE later = GuardedLoadLibraryW(path.c_str());
    ASSERT_NE(later, nullptr);
    EXPECT_NE(GetProcAddress(later, "InternalDebug_SetThreadName"), nullptr);
    EXPECT_TRUE(FreeLibrary(later));
}

TEST(PlatformGuardedLoad, LoadsOfSeveralThreadsAtOnce) {
    const WString path = BesideExecutable(kFaultingEngineName);
    FaultingPath fault(path);
    constexpr int kThreads = 6;
    LoadJob jobs[kThreads];
    for (int i = 0; i < kThreads; ++i)
        jobs[i].path = i % 2 == 0 ? path : BesideExecutable(kEngineName);
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(nullptr, 0, GuardedLoadJob, &jobs[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(WaitForSingleObject(threads[i], kLongWait), WAIT_OBJECT_0);
        CloseHandle(threads[i]);
        if (i % 2 == 0) {
            EXPECT_EQ(jobs[i].result, nullptr) << i;
            EXPECT_EQ(jobs[i].error, 1114u) << i;
        } else {
            EXPECT_NE(jobs[i].result, nullptr) << i;
            if (jobs[i].result != nullptr) FreeLibrary(jobs[i].result);
        }
    }
    EXPECT_EQ(fault.asked.load(), kThreads);
    EXPECT_FALSE(IsLoaded(path));
}

#endif  // !_WIN32

}  // namespace
