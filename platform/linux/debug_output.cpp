// The debugger output: OutputDebugStringW goes to the sink a test set, else
// to standard error as UTF-8 (the text as given, no line end added, in one
// write so that lines of different threads do not interleave).
#include <errno.h>
#include <unistd.h>

#include "platform/linux/platform_internal.h"
#include "platform/seams.h"

namespace {

zuvi::platform::Seam<ZuviDebugSink> g_debugSink;

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace

extern "C" {

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr) return;
    void* context = nullptr;
    if (ZuviDebugSink sink = g_debugSink.Get(&context)) {
        sink(context, text);
        return;
    }
    try {
        const std::string line =
            zuvi::platform::Utf16ToUtf8(text, zuvi::platform::Utf16Length(text), false);
        WriteAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Out of memory: the line is lost, as a debugger that is not attached loses it.
    }
}

void ZuviSetDebugSink(ZuviDebugSink sink, void* context) { g_debugSink.Set(sink, context); }

}  // extern "C"
