// UTF-16 <-> UTF-8 for the layer's own needs: module paths (which on Linux
// are bytes, kept lossless through escaped bytes) and the debugger output on
// standard error. The ANSI code page is in codepage.cpp.
#include <cstdint>

#include "platform/linux/platform_internal.h"

namespace zuvi::platform {
namespace {

// The value's size picks one to four bytes; U+20AC becomes E2 82 AC. Surrogates and values above
// U+10FFFF are not checked here, so the caller must keep them out.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Counts code units up to the terminating NUL, so a surrogate pair counts as two. The text must be
// non-null and terminated.
size_t Utf16Length(const WCHAR* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

std::string Utf16ToUtf8(const WCHAR* text, size_t length, bool escapeBytes) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (escapeBytes && unit >= 0xDC80 && unit <= 0xDCFF) {
            // Utf8ToUtf16 emits a high surrogate only with its low half right behind it, so an
            // escaped byte is never taken for the second half of a pair above.
            out += static_cast<char>(unit - 0xDC00);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const char* text, size_t length, bool escapeBytes) {
    std::u16string out;
    // Enough for the whole result: no sequence yields more units than it has bytes.
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        size_t extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            c = lead & 0x1F;
            // The smallest value that needs this length; anything lower is an overlong form,
            // refused below. E0 80 AF, for one, decodes to 0x2F, under the three-byte minimum of
            // 0x800.
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07;
            minimum = 0x10000;
        } else {
            extra = SIZE_MAX;  // not a lead byte
        }
        // SIZE_MAX is tested first because adding it to i would wrap round and could pass the
        // length check.
        bool valid = extra != SIZE_MAX && i + extra < length;  // the whole sequence is there
        if (valid && extra > 0) {
            for (size_t k = 1; valid && k <= extra; ++k) {
                if (!IsContinuation(bytes[i + k])) {
                    valid = false;
                } else {
                    c = (c << 6) | (bytes[i + k] & 0x3F);
                }
            }
            // Encoded surrogates must fail too: ED B2 80 would decode to U+DC80, the same unit
            // that stands for a raw byte 0x80.
            valid = valid && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!valid) {
            // ASCII is always valid, so lead is at least 0x80 here and the escape falls in
            // U+DC80..U+DCFF.
            out += static_cast<char16_t>(escapeBytes ? 0xDC00 + lead : 0xFFFD);
            // Only the lead is consumed, and the bytes after it are tried afresh: E2 82 41 gives
            // DCE2, DC82 and 'A'.
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += 1 + extra;
    }
    return out;
}

}  // namespace zuvi::platform
