// Small number formats the simulator's lines share.
#pragma once

#include <cstdint>
#include <string>

namespace zuvi::host {

// "0x1F", two digits.
std::string Hex8(uint8_t value);
// "0x0100", at least four digits: PIDs, CA system ids.
std::string Hex16(uint32_t value);

}  // namespace zuvi::host
