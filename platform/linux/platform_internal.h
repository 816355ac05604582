// Private to the Linux platform layer (platform/linux/*.cpp): helpers the
// implementation files share. Nothing here is exported from zuviplatform.
#pragma once

#include <pthread.h>

#include <string>

#include "platform/platform.h"

namespace zuvi::platform {

// Win32's thread-local last error (GetLastError is exported; setting it is
// internal, as nothing above the layer calls SetLastError).
void SetLastErrorValue(DWORD error);

// Win32 error codes the layer reports.
constexpr DWORD kErrorSuccess = 0;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorNotSupported = 50;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidFlags = 1004;
constexpr DWORD kErrorDllInitFailed = 1114;

// A seam: a function pointer and its context, replaced and read as a pair.
// Readers copy the pair and call it outside the lock, so a hook may itself
// set seams or block.
template <typename Fn>
class Seam {
public:
    void Set(Fn fn, void* context) {
        pthread_mutex_lock(&mutex_);
        fn_ = fn;
        context_ = fn != nullptr ? context : nullptr;
        pthread_mutex_unlock(&mutex_);
    }
    // Returns the function (null when unset) and stores its context.
    Fn Get(void** context) {
        pthread_mutex_lock(&mutex_);
        Fn fn = fn_;
        *context = context_;
        pthread_mutex_unlock(&mutex_);
        return fn;
    }

private:
    // Constant-initialised and trivially destructible: usable from any
    // thread at any time, also during static destruction.
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    Fn fn_ = nullptr;
    void* context_ = nullptr;
};

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD, except that with
// escapeBytes the low surrogates U+DC80..U+DCFF turn back into the raw bytes
// 0x80..0xFF that Utf8ToUtf16(escapeBytes) produced them from (so any Linux
// path survives the round trip through UTF-16).
std::string Utf16ToUtf8(const WCHAR* text, size_t length, bool escapeBytes);
// UTF-8 -> UTF-16. A byte that is not part of valid UTF-8 becomes U+DC00 +
// byte with escapeBytes, else U+FFFD.
std::u16string Utf8ToUtf16(const char* text, size_t length, bool escapeBytes);
size_t Utf16Length(const WCHAR* text);

// Thread exit through FreeLibraryAndExitThread: true when the calling thread
// was started by CreateThread (and thus has a place to jump back to).
[[noreturn]] void ExitCurrentThread(DWORD exitCode);

}  // namespace zuvi::platform
