// A strict reading of the JSON the host simulator writes: one object per
// line, strings of valid UTF-8 without raw control characters, numbers and
// literals as the grammar has them. What a consumer of the event stream
// would choke on is a finding.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zuvi_fuzz {

// Each member of the top-level object, its value as JSON text (a string
// with its quotes and escapes, a number, a nested object...).
using JsonMembers = std::map<std::string, std::string, std::less<>>;

// False with the reason when `text` is not exactly one well-formed object.
bool ReadJsonObject(std::string_view text, JsonMembers& members, std::string& why);

// Well-formed UTF-8: no stray continuation byte, overlong form, surrogate
// or code point above U+10FFFF.
bool IsUtf8(std::string_view text);

}  // namespace zuvi_fuzz
