#include "sim/tk_thread.h"

#include <chrono>
#include <utility>

namespace testkit {

#ifdef _WIN32

TkThread::TkThread(std::function<void()> body) : body_(std::move(body)) {
    handle_ = CreateThread(nullptr, 0, &TkThread::run, this, 0, nullptr);
}

DWORD WINAPI TkThread::run(LPVOID self) {
    static_cast<TkThread*>(self)->body_();
    return 0;
}

void TkThread::join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}

void tkSleep(DWORD milliseconds) { ::Sleep(milliseconds); }

#else

TkThread::TkThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = std::thread([this] { body_(); });
}

void TkThread::join() {
    if (thread_.joinable()) thread_.join();
}

void tkSleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

#endif

TkThread::~TkThread() { join(); }

}  // namespace testkit
