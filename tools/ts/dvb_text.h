// Text fields of DVB tables (service and provider names) as UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zuvi::ts {

// A DVB text field as UTF-8: a leading 0x15 marks UTF-8 (a malformed
// sequence in it becomes U+FFFD); other character table bytes are passed
// over and the text read as Latin-1, which the common tables agree with in
// their ASCII part; control codes are dropped.
std::string DvbText(std::span<const uint8_t> text);

}  // namespace zuvi::ts
