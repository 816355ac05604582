// The ANSI code page, Windows-1252, in both directions with Win32's calling
// conventions: a source length of -1 means NUL-terminated (the NUL is
// converted and counted), a target size of 0 asks for the size needed, and a
// target too small gets what fits and the call returns 0 with
// ERROR_INSUFFICIENT_BUFFER.
//
// Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; Windows maps
// them to (and back from) the C1 controls of the same value, and so do we.
// Towards 1252, a character the code page lacks becomes the default
// character ('?' unless given): no "best fit" (Windows would turn, say,
// U+0100 into 'A' unless WC_NO_BEST_FIT_CHARS), since the device side wants
// to see that a character was lost. A surrogate pair is one character.
#include <array>
#include <cstring>

#include "platform/linux/platform_internal.h"

namespace {

using zuvi::platform::SetLastErrorValue;

constexpr UINT kCodePage1252 = 1252;

// 0x80..0x9F of Windows-1252.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

// Every byte's UTF-16 unit, looked up: an MMI poll converts a dozen texts.
constexpr std::array<char16_t, 256> MakeFromAnsi() {
    std::array<char16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        table[byte] =
            byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80] : static_cast<char16_t>(byte);
    }
    return table;
}
constexpr std::array<char16_t, 256> kFromAnsi = MakeFromAnsi();

inline char16_t FromAnsi(unsigned char byte) { return kFromAnsi[byte]; }

// The 1252 byte for a UTF-16 code unit outside the surrogates; false when
// the code page has none.
bool ToAnsi(char16_t c, unsigned char* byte) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        *byte = static_cast<unsigned char>(c);
        return true;
    }
    for (unsigned i = 0; i < 32; ++i) {
        if (kHighControls[i] == c) {
            *byte = static_cast<unsigned char>(0x80 + i);
            return true;
        }
    }
    return false;
}

bool IsAnsiCodePage(UINT codePage) { return codePage == CP_ACP || codePage == kCodePage1252; }

int Fail(DWORD error) {
    SetLastErrorValue(error);
    return 0;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR target,
                        int targetChars) {
    // MB_PRECOMPOSED, MB_USEGLYPHCHARS and MB_ERR_INVALID_CHARS change
    // nothing for 1252: every byte is defined and precomposed.
    constexpr DWORD kAcceptedFlags = 0x1 | 0x4 | 0x8;
    if (!IsAnsiCodePage(codePage)) return Fail(zuvi::platform::kErrorInvalidParameter);
    if ((flags & ~kAcceptedFlags) != 0) return Fail(zuvi::platform::kErrorInvalidFlags);
    if (source == nullptr || sourceBytes == 0 || sourceBytes < -1 || targetChars < 0 ||
        (target == nullptr && targetChars != 0)) {
        return Fail(zuvi::platform::kErrorInvalidParameter);
    }
    const size_t length =
        sourceBytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceBytes);
    if (length > static_cast<size_t>(INT32_MAX))
        return Fail(zuvi::platform::kErrorInvalidParameter);
    const int needed = static_cast<int>(length);  // one UTF-16 unit per byte
    if (targetChars == 0) return needed;
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    const size_t fits = length < static_cast<size_t>(targetChars) ? length : targetChars;
    for (size_t i = 0; i < fits; ++i) target[i] = FromAnsi(bytes[i]);
    if (fits < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceChars, LPSTR target,
                        int targetBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    constexpr DWORD kAcceptedFlags = 0x400;  // WC_NO_BEST_FIT_CHARS: what we do anyway
    if (!IsAnsiCodePage(codePage)) return Fail(zuvi::platform::kErrorInvalidParameter);
    if ((flags & ~kAcceptedFlags) != 0) return Fail(zuvi::platform::kErrorInvalidFlags);
    if (source == nullptr || sourceChars == 0 || sourceChars < -1 || targetBytes < 0 ||
        (target == nullptr && targetBytes != 0)) {
        return Fail(zuvi::platform::kErrorInvalidParameter);
    }
    const size_t length = sourceChars == -1 ? zuvi::platform::Utf16Length(source) + 1
                                            : static_cast<size_t>(sourceChars);
    const char substitute = defaultChar != nullptr ? *defaultChar : '?';
    bool usedDefault = false;
    size_t written = 0;
    bool overflow = false;
    for (size_t i = 0; i < length; ++i) {
        const char16_t c = source[i];
        unsigned char byte = 0;
        if (c >= 0xD800 && c <= 0xDFFF) {
            // No surrogate is in 1252; a pair counts as one character.
            if (c <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 &&
                source[i + 1] <= 0xDFFF) {
                ++i;
            }
            byte = static_cast<unsigned char>(substitute);
            usedDefault = true;
        } else if (!ToAnsi(c, &byte)) {
            byte = static_cast<unsigned char>(substitute);
            usedDefault = true;
        }
        if (targetBytes != 0) {
            if (written == static_cast<size_t>(targetBytes)) {
                overflow = true;
                break;
            }
            target[written] = static_cast<char>(byte);
        }
        ++written;
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
    if (overflow) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (written > static_cast<size_t>(INT32_MAX))
        return Fail(zuvi::platform::kErrorInvalidParameter);
    return static_cast<int>(written);
}

}  // extern "C"
