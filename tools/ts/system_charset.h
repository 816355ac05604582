// The character tables of DVB text that the system's own converters read:
// iconv natively, MultiByteToWideChar's code pages on Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zuvi::ts {

struct Charset {
    enum Family { Iso8859, Korean, SimplifiedChinese, TraditionalChinese };
    Family family = Iso8859;
    int part = 1;  // of ISO/IEC 8859
};

// Appends the text's characters, U+FFFD for each byte (or byte pair) the
// table does not map. The text holds no control codes. False when this
// system has no converter for the table at all.
bool SystemDecode(const Charset& charset, std::span<const uint8_t> text, std::u32string& out);

}  // namespace zuvi::ts
