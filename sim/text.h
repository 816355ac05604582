// Text helpers for assertions and printing: UTF-16 host texts, Windows-1252
// device texts and UTF-8, converted by our own code so that a test never
// checks the platform's conversion with itself. Hex dumps of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace testkit {

using WString = std::basic_string<WCHAR>;

constexpr size_t kUnbounded = static_cast<size_t>(-1);

// Reads up to the first NUL, never more than maxChars characters (a fixed
// field). Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const WCHAR* text, size_t maxChars = kUnbounded);
std::string utf16ToUtf8(const WString& text);
// Malformed UTF-8 becomes U+FFFD.
WString utf8ToUtf16(std::string_view text);

// Device texts: up to the first NUL, at most maxBytes bytes.
std::string windows1252ToUtf8(const char* bytes, size_t maxBytes = kUnbounded);
// Characters Windows-1252 cannot hold become '?'.
std::string utf8ToWindows1252(std::string_view text);

// "02 B0 2E": two upper-case hex digits per byte, separated by blanks.
std::string hexDump(const void* data, size_t size);
std::string hexDump(const std::vector<uint8_t>& bytes);

}  // namespace testkit
