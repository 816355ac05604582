// Reading PSI sections: big-endian fields at a byte position, and a reader
// over a bounded buffer whose error is sticky. A read past the end yields 0,
// moves nothing and marks the reader failed; a caller checks Ok() once, after
// a group of reads, instead of after each. Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/psi_bounds.h"

namespace psi {

// Unchecked fields: the caller has made sure the bytes are there.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint16_t Low12(const uint8_t* p) { return static_cast<uint16_t>(Be16(p) & 0x0FFF); }
inline uint16_t Pid13(const uint8_t* p) { return static_cast<uint16_t>(Be16(p) & 0x1FFF); }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class Reader : public Bounds {
public:
    Reader() = default;
    explicit Reader(std::span<const uint8_t> bytes) : Bounds(bytes.size()), bytes_(bytes) {}
    Reader(const uint8_t* data, size_t size) : Bounds(size), bytes_(data, size) {}

    uint8_t U8() { return Have(1) ? bytes_[pos_++] : 0; }
    uint16_t U16() { return Take16(0xFFFF); }
    // The low 13 bits of a 16-bit field, its top three (reserved) dropped.
    uint16_t Pid() { return Take16(0x1FFF); }
    // The low 12 bits of a 16-bit field: section, program_info and ES_info lengths.
    uint16_t Length12() { return Take16(0x0FFF); }
    uint32_t U32() {
        if (!Have(4)) return 0;
        const uint32_t value = Be32(bytes_.data() + pos_);
        pos_ += 4;
        return value;
    }
    void Skip(size_t n) {
        if (Have(n)) pos_ += n;
    }
    // The next n bytes as they are; empty (and failed) when fewer are left.
    std::span<const uint8_t> Bytes(size_t n) {
        if (!Have(n)) return {};
        const std::span<const uint8_t> out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // A reader over the next n bytes (a descriptor loop, say); this one goes
    // on after them. Failed, both, when fewer are left.
    Reader Sub(size_t n) {
        Reader inner(Bytes(n));
        inner.ok_ = ok_;
        return inner;
    }

private:
    uint16_t Take16(uint16_t mask) {
        if (!Have(2)) return 0;
        const uint16_t value = static_cast<uint16_t>(Be16(bytes_.data() + pos_) & mask);
        pos_ += 2;
        return value;
    }

    std::span<const uint8_t> bytes_;
};

struct Descriptor {
    uint8_t tag = 0;
    std::span<const uint8_t> body;  // without tag and length byte
};

// The descriptors of one loop, in order. Next() is false at the loop's end
// and when a descriptor's length byte or body leaves the loop; Ok() tells
// the two apart.
class DescriptorIterator {
public:
    explicit DescriptorIterator(Reader loop) : loop_(loop) {}
    explicit DescriptorIterator(std::span<const uint8_t> loop) : loop_(loop) {}

    bool Next(Descriptor& descriptor) {
        if (!loop_.Ok() || loop_.AtEnd()) return false;
        descriptor.tag = loop_.U8();
        const uint8_t length = loop_.U8();
        descriptor.body = loop_.Bytes(length);
        return loop_.Ok();
    }
    bool Ok() const { return loop_.Ok(); }
    // Where the broken descriptor starts or the loop ended, from its start.
    size_t Position() const { return loop_.Position(); }

private:
    Reader loop_;
};

}  // namespace psi
