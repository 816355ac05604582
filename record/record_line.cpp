#include "record/record_line.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

RecordLine::RecordLine(char* buffer, size_t capacity)
    : m_pBuffer(buffer), m_nCapacity(capacity), m_nLength(0), m_bOverflow(capacity == 0) {
    if (capacity > 0) buffer[0] = 0;
}

void RecordLine::Put(char c) {
    if (m_nLength + 1 >= m_nCapacity) {
        m_bOverflow = true;
        return;
    }
    m_pBuffer[m_nLength++] = c;
    m_pBuffer[m_nLength] = 0;
}

RecordLine& RecordLine::Text(const char* text) {
    while (*text != 0 && !m_bOverflow) Put(*text++);
    return *this;
}

RecordLine& RecordLine::Word(const char* text) {
    if (m_nLength > 0) Put(' ');
    return Text(text);
}

RecordLine& RecordLine::Key(const char* key) {
    Put(' ');
    Text(key);
    Put('=');
    return *this;
}

RecordLine& RecordLine::Dec(int64_t value) {
    char digits[24];
    int n = 0;
    // Unsigned, so that the most negative value has its digits too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Put('-');
    while (n > 0) Put(digits[--n]);
    return *this;
}

RecordLine& RecordLine::Hex32(uint32_t value) {
    Text("0x");
    for (int shift = 28; shift >= 0; shift -= 4) Put(kHexDigits[(value >> shift) & 0xF]);
    return *this;
}

RecordLine& RecordLine::Bytes(const void* data, size_t length) {
    if (data == nullptr) return Text("null");
    const auto* bytes = static_cast<const uint8_t*>(data);
    Dec(static_cast<int64_t>(length));
    Put(':');
    size_t i = 0;
    while (i < length && !m_bOverflow) {
        size_t zeros = 0;
        while (i + zeros < length && bytes[i + zeros] == 0) ++zeros;
        if (zeros >= kZeroRun) {
            Put('[');
            Dec(static_cast<int64_t>(zeros));
            Put(']');
            i += zeros;
            continue;
        }
        Put(kHexDigits[bytes[i] >> 4]);
        Put(kHexDigits[bytes[i] & 0xF]);
        ++i;
    }
    return *this;
}
