// Numbers as the simulator's lines show them: hex fields, counts, times.
#pragma once

#include <cstdint>
#include <string>

namespace zuvi::host {

// "0x1F", two digits.
std::string Hex8(uint8_t value);
// "0x0100", at least four digits: PIDs, CA system ids.
std::string Hex16(uint32_t value);
// "1 packet", "2 packets".
std::string Plural(uint64_t n, const std::string& one, const std::string& many);
// Microseconds as milliseconds with two decimals: "0.25 ms".
std::string Ms(int64_t us);

}  // namespace zuvi::host
