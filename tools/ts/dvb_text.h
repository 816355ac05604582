// Text fields of DVB tables (service and provider names) as UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zuvi::ts {

// A DVB text field as UTF-8, in the character table its first byte names:
// none (a first byte from 0x20 on) is the Latin alphabet of ISO/IEC 6937;
// 0x01 to 0x0B and 0x10 0x00 0xNN are parts of ISO/IEC 8859; 0x11 is UCS-2;
// 0x12, 0x13 and 0x14 are KS X 1001 (Korean), GB2312 and Big5; 0x15 is
// UTF-8. What cannot be decoded (a byte a table leaves empty, a malformed
// sequence, a table this system or the standard does not have) becomes
// U+FFFD, its ASCII part kept; control codes are dropped.
std::string DvbText(std::span<const uint8_t> text);

}  // namespace zuvi::ts
