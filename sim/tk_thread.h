// A thread for tests (a second host thread, a destroyer racing the worker)
// and a real sleep. Win32 threads on Windows, where the MinGW runtime has no
// std::thread; natively neither goes through the platform layer, whose
// sleep a test may have replaced.
#pragma once

#include <functional>

#include "platform/platform.h"

#ifndef _WIN32
#include <thread>
#endif

namespace testkit {

class TkThread {
public:
    explicit TkThread(std::function<void()> body);
    // Joins: a test never leaves a thread of its own running.
    ~TkThread();
    TkThread(const TkThread&) = delete;
    TkThread& operator=(const TkThread&) = delete;

    void join();

private:
    std::function<void()> body_;
#ifdef _WIN32
    static DWORD WINAPI run(LPVOID self);
    HANDLE handle_ = nullptr;
#else
    std::thread thread_;
#endif
};

// Sleeps for real, whatever sleep hook the platform layer has installed.
void tkSleep(DWORD milliseconds);

}  // namespace testkit
