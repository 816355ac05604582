// CRC-32/MPEG-2 of a section, the test kit's (one implementation for the
// sections the kit builds and the ones the intake checks).
#pragma once

#include <cstdint>
#include <span>

#include "testkit/builders.h"

namespace zuvi::ts {

inline uint32_t Crc32Mpeg2(std::span<const uint8_t> data) {
    return testkit::crc32Mpeg2(data.data(), data.size());
}

}  // namespace zuvi::ts
