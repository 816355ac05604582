// Writing PSI sections: the counterpart of psi::Reader, over a bounded
// buffer whose error is sticky (psi::Bounds). A write past the end writes
// nothing; a caller checks Ok() once, after a section, instead of after each
// field. Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "psi/psi_bounds.h"

namespace psi {

class Writer : public Bounds {
public:
    explicit Writer(std::span<uint8_t> bytes) : Bounds(bytes.size()), bytes_(bytes) {}

    // What was written so far.
    std::span<const uint8_t> Written() const { return bytes_.first(pos_); }

    void U8(uint8_t value) {
        if (Have(1)) bytes_[pos_++] = value;
    }
    void U16(uint16_t value) {
        if (!Have(2)) return;
        bytes_[pos_++] = static_cast<uint8_t>(value >> 8);
        bytes_[pos_++] = static_cast<uint8_t>(value);
    }
    void U32(uint32_t value) {
        if (!Have(4)) return;
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes_[pos_++] = static_cast<uint8_t>(value >> shift);
        }
    }
    // A 13-bit PID under the three bits above it (ones, as an encoder
    // writes reserved bits, unless given).
    void Pid(uint16_t pid, uint8_t reserved = 0x07) {
        U16(static_cast<uint16_t>((reserved & 0x07) << 13 | (pid & 0x1FFF)));
    }
    // A 12-bit length under the four bits above it.
    void Length12(uint16_t length, uint8_t reserved = 0x0F) {
        U16(static_cast<uint16_t>((reserved & 0x0F) << 12 | (length & 0x0FFF)));
    }
    void Bytes(std::span<const uint8_t> data) {
        if (data.empty() || !Have(data.size())) return;
        std::memcpy(bytes_.data() + pos_, data.data(), data.size());
        pos_ += data.size();
    }
    // Sets the 12-bit length of the two bytes written at `at`, their top
    // four bits kept: for a length known only once what it counts is written.
    void Length12At(size_t at, uint16_t length) {
        if (!ok_ || at + 2 > pos_) {
            ok_ = false;
            return;
        }
        bytes_[at] = static_cast<uint8_t>((bytes_[at] & 0xF0) | ((length >> 8) & 0x0F));
        bytes_[at + 1] = static_cast<uint8_t>(length);
    }
    // The bytes written after the two at `at`, and `more` still to come.
    uint16_t LengthSince(size_t at, size_t more = 0) const {
        return static_cast<uint16_t>(pos_ - (at + 2) + more);
    }

private:
    std::span<uint8_t> bytes_;
};

}  // namespace psi
