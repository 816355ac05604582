// A fuzzer's input read front to back; bytes past its end read as zero, so
// every input decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zuvi_fuzz {

class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return next_ >= size_; }
    // Byte moves next_ on even past the end, so next_ can exceed size_; without the AtEnd test the
    // subtraction would wrap.
    size_t Left() const { return AtEnd() ? 0 : size_ - next_; }

    uint8_t Byte() { return next_ < size_ ? data_[next_++] : (++next_, 0); }
    uint16_t U16() {
        // The low byte is read in its own statement to fix the order: 34 12 gives 0x1234.
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | (static_cast<uint32_t>(U16()) << 16);
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }

    void Fill(void* target, size_t count) {
        auto* to = static_cast<uint8_t*>(target);
        for (size_t i = 0; i < count; ++i) to[i] = Byte();
    }
    template <class T>
    T Record() {
        // T must be trivially copyable, as its bytes are overwritten directly.
        T record;
        Fill(&record, sizeof record);
        return record;
    }
    std::vector<uint8_t> Bytes(size_t count) {
        std::vector<uint8_t> bytes(count);
        Fill(bytes.data(), count);
        return bytes;
    }

private:
    // Borrowed, not copied: the input must outlive the reader.
    const uint8_t* data_;
    size_t size_;
    size_t next_ = 0;
};

}  // namespace zuvi_fuzz
