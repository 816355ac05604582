// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR. A section followed by its own CRC sums to 0.
#pragma once

#include <cstdint>
#include <span>

namespace zuvi::ts {

uint32_t Crc32Mpeg2(std::span<const uint8_t> data);

}  // namespace zuvi::ts
