// One line of a recording, written into a buffer its caller owns: words,
// numbers and byte strings, never past the buffer. A line that does not fit
// is marked overflowed rather than cut; its writer counts it as lost.
// Shared by the recording build of the plug-in and by the replay, so that
// both write each record in exactly one way (record/FORMAT.md).
#pragma once

#include <cstddef>
#include <cstdint>

class RecordLine {
public:
    // capacity counts the terminating NUL.
    RecordLine(char* buffer, size_t capacity);
    RecordLine(const RecordLine&) = delete;
    RecordLine& operator=(const RecordLine&) = delete;

    RecordLine& Word(const char* text);  // a space first unless the line is empty
    RecordLine& Key(const char* key);    // " key="
    RecordLine& Text(const char* text);  // as it is, no space
    RecordLine& Dec(int64_t value);
    RecordLine& Hex32(uint32_t value);  // 0xHHHHHHHH
    // LEN:HEX, a run of kZeroRun or more zero bytes as [N]; "null" for null.
    RecordLine& Bytes(const void* data, size_t length);

    bool Overflowed() const { return m_bOverflow; }
    size_t Length() const { return m_nLength; }
    const char* Line() const { return m_pBuffer; }

    static constexpr size_t kZeroRun = 4;

private:
    void Put(char c);

    char* m_pBuffer;
    size_t m_nCapacity;
    size_t m_nLength;
    bool m_bOverflow;
};
