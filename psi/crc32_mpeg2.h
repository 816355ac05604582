// CRC-32/MPEG-2, the CRC_32 of PSI sections: polynomial 0x04C11DB7, initial
// value all ones, no reflection, no final inversion. A whole section, its
// CRC included, gives 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace psi {

namespace detail {

constexpr std::array<uint32_t, 256> Crc32Mpeg2Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kCrc32Mpeg2 = Crc32Mpeg2Table();

}  // namespace detail

inline uint32_t Crc32Mpeg2(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc << 8) ^ detail::kCrc32Mpeg2[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

inline uint32_t Crc32Mpeg2(std::span<const uint8_t> data) {
    return Crc32Mpeg2(data.data(), data.size());
}

}  // namespace psi
