// DVB's default character table, the Latin alphabet of ISO/IEC 6937 (with
// the euro sign at 0xA4): the table of every text without a table byte.
// No system has a converter for it, so it is our own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zuvi::ts {

// Appends the text's characters. A non-spacing diacritical mark (0xC1 to
// 0xCF) comes before its letter and is composed with it; where no composed
// form exists the letter is followed by the combining mark. U+FFFD stands
// for a byte the table leaves empty and for a mark with no letter after it.
// The text holds no control codes.
void DecodeLatinTable(std::span<const uint8_t> text, std::u32string& out);

}  // namespace zuvi::ts
