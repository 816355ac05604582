/*
 * Stands in for the parts of a C runtime the host needs, and keeps the tally of checks. Output is
 * built in fixed buffers on the stack and goes through Write straight to WriteFile, so no heap is
 * used. Check adds each result to one of two atomic counters, from whichever thread it is called,
 * and prints the failures; the totals decide the exit code.
 */
#include "tests/msvc_host/msvc_runtime.h"

// The compiler emits calls to these for copies and clears of records; there
// is no C runtime to provide them.
extern "C" void* memset(void* destination, int value, size_t length) {
    auto* d = static_cast<unsigned char*>(destination);
    for (size_t i = 0; i < length; ++i) d[i] = static_cast<unsigned char>(value);
    return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t length) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    // Copies upwards from the first byte, so the two ranges must not overlap.
    for (size_t i = 0; i < length; ++i) d[i] = s[i];
    return destination;
}

namespace msvc_host {

namespace {

constexpr uint32_t kStdOutput = static_cast<uint32_t>(-11);
int g_passed = 0;
int g_failed = 0;

size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

void Write(const char* text, size_t length) {
    // WriteFile requires this count when it gets no overlapped structure, even though it is not
    // read.
    uint32_t written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, static_cast<uint32_t>(length), &written, nullptr);
}

}  // namespace

void Say(const char* text) { Write(text, Length(text)); }

void SayLine(const char* text, const char* detail) {
    char line[256];
    size_t n = 0;
    const char* parts[] = {text, detail};
    for (const char* part : parts) {
        // A null part is skipped. Longer text is cut at 255 characters, which keeps the last place
        // for the line end.
        for (size_t i = 0; part != nullptr && part[i] != 0 && n < sizeof line - 1; ++i) {
            line[n++] = part[i];
        }
    }
    line[n++] = '\n';
    Write(line, n);
}

void SayHex(const void* bytes, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* b = static_cast<const unsigned char*>(bytes);
    // Room for 64 bytes at three characters each, and the line end.
    char line[3 * 64 + 1];
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        line[n++] = kDigits[b[i] >> 4];
        line[n++] = kDigits[b[i] & 15];
        line[n++] = ' ';
        // Writes the line when three more characters would leave no room for its end, which is
        // after 64 bytes, or when the input ends. An empty input writes nothing.
        if (n + 3 > sizeof line - 1 || i + 1 == length) {
            line[n++] = '\n';
            Write(line, n);
            n = 0;
        }
    }
}

void SayNumber(const char* before, uint32_t number, const char* after) {
    // Ten digits for the largest 32-bit number, and the closing zero.
    char digits[11];
    int n = sizeof digits - 1;
    digits[n] = 0;
    // Fills from the back: 41 puts '1' at index 9 and '4' at 8, and the text starts at digits + 8.
    // The body runs once even for 0, which prints as "0".
    do {
        digits[--n] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    char line[256];
    size_t length = 0;
    const char* parts[] = {before, digits + n, after};
    for (const char* part : parts) {
        // Unlike in SayLine, no part may be null here.
        for (size_t i = 0; part[i] != 0 && length < sizeof line - 1; ++i) line[length++] = part[i];
    }
    line[length++] = '\n';
    Write(line, length);
}

// Returns the condition itself, so a caller can test and leave in one statement.
bool Check(bool ok, const char* what) {
    if (ok) {
        __atomic_add_fetch(&g_passed, 1, __ATOMIC_RELAXED);
    } else {
        __atomic_add_fetch(&g_failed, 1, __ATOMIC_RELAXED);
        SayLine("FAILED: ", what);
    }
    return ok;
}

int FailedChecks() { return __atomic_load_n(&g_failed, __ATOMIC_RELAXED); }
int PassedChecks() { return __atomic_load_n(&g_passed, __ATOMIC_RELAXED); }

bool SameBytes(const void* a, const void* b, size_t length) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < length; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

bool SameText(const wchar_t* a, const wchar_t* b) {
    size_t i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {
    }
    // Equal here only if both texts ended together: "AB" against "ABC" stops at index 2, with zero
    // against 'C'.
    return a[i] == b[i];
}

bool AllZero(const void* bytes, size_t length) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

}  // namespace msvc_host
