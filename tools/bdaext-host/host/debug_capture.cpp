#include "tools/bdaext-host/host/debug_capture.h"

#include <utility>

#include "platform/platform.h"
#include "sim/text.h"
#include "sim/tk_lock.h"

#ifndef _WIN32
#include "platform/seams.h"
#endif

namespace zuvi::host {

std::string TrimLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

#ifndef _WIN32

struct DebugCapture::State {
    std::function<void(const std::string&)> emit;
};

namespace {

void Sink(void* context, LPCWSTR text) {
    auto* state = static_cast<DebugCapture::State*>(context);
    size_t length = 0;
    while (text[length] != 0) ++length;
    state->emit(TrimLine(testkit::utf16ToUtf8(text, length)));
}

}  // namespace

DebugCapture::DebugCapture(std::function<void(const std::string&)> emit)
    : state_(std::make_unique<State>()) {
    state_->emit = std::move(emit);
    ZuviSetDebugSink(&Sink, state_.get());
}

DebugCapture::~DebugCapture() { ZuviSetDebugSink(nullptr, nullptr); }

void DebugCapture::Drain() {}

bool DebugCapture::active() const { return true; }

#else

// The buffer's layout: the writer's process id, then its NUL-terminated text.
namespace {
constexpr DWORD kBufferSize = 4096;
}

struct DebugCapture::State {
    std::function<void(const std::string&)> emit;
    testkit::TkMutex mutex;
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;
    HANDLE buffer_ready = nullptr;
    HANDLE data_ready = nullptr;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;

    // Set while a line is being emitted. The mutex lets its holder in again,
    // and an emit drains before it shows anything: without this the nested
    // drain would take the line still in the buffer a second time.
    bool emitting = false;

    // With the mutex held. data_ready stays set until a line is taken, so
    // that the listener and Drain never both miss or both take one. The
    // buffer goes back to the writers only once the line is emitted: a
    // writer's next line can then never overtake it.
    void TakeLine() {
        if (emitting || view == nullptr || WaitForSingleObject(data_ready, 0) != WAIT_OBJECT_0)
            return;
        DWORD pid = 0;
        memcpy(&pid, view, sizeof pid);
        const char* text = reinterpret_cast<const char*>(view + sizeof pid);
        size_t length = 0;
        while (length < kBufferSize - sizeof pid && text[length] != 0) ++length;
        if (pid == GetCurrentProcessId()) {
            emitting = true;
            emit(TrimLine(testkit::windows1252ToUtf8(text, length)));
            emitting = false;
        }
        ResetEvent(data_ready);
        SetEvent(buffer_ready);
    }

    static DWORD WINAPI Listen(LPVOID self) {
        auto* s = static_cast<State*>(self);
        HANDLE handles[2] = {s->stop, s->data_ready};
        for (;;) {
            const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0 + 1) return 0;
            testkit::TkLockGuard held(s->mutex);
            s->TakeLine();
        }
    }
};

DebugCapture::DebugCapture(std::function<void(const std::string&)> emit)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.emit = std::move(emit);
    s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize,
                                   L"DBWIN_BUFFER");
    if (s.mapping == nullptr) return;
    s.view = static_cast<unsigned char*>(MapViewOfFile(s.mapping, FILE_MAP_READ, 0, 0, 0));
    s.buffer_ready = CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY");
    s.data_ready = CreateEventW(nullptr, TRUE, FALSE, L"DBWIN_DATA_READY");
    s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.view == nullptr || s.buffer_ready == nullptr || s.data_ready == nullptr ||
        s.stop == nullptr) {
        return;
    }
    SetEvent(s.buffer_ready);
    s.thread = CreateThread(nullptr, 0, &State::Listen, &s, 0, nullptr);
}

// Other processes write through the buffer while it exists, each waiting up
// to seconds for it to be free: take the name away first, then let any
// writer that already opened it through, and only then stop listening.
DebugCapture::~DebugCapture() {
    State& s = *state_;
    {
        testkit::TkLockGuard held(s.mutex);
        if (s.view != nullptr) UnmapViewOfFile(s.view);
        s.view = nullptr;
        if (s.mapping != nullptr) CloseHandle(s.mapping);
        s.mapping = nullptr;
    }
    if (s.thread != nullptr) {
        SetEvent(s.stop);
        WaitForSingleObject(s.thread, INFINITE);
        CloseHandle(s.thread);
        for (int i = 0; i < 20; ++i) {
            ResetEvent(s.data_ready);
            SetEvent(s.buffer_ready);
            Sleep(1);
        }
    }
    for (HANDLE h : {s.stop, s.data_ready, s.buffer_ready}) {
        if (h != nullptr) CloseHandle(h);
    }
}

void DebugCapture::Drain() {
    State& s = *state_;
    if (s.thread == nullptr) return;
    testkit::TkLockGuard held(s.mutex);
    s.TakeLine();
}

bool DebugCapture::active() const { return state_->thread != nullptr; }

#endif

}  // namespace zuvi::host
