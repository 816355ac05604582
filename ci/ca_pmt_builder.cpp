// The CA PMT builder: one PMT section, from program_number on,
// and two elementary PIDs in; the body of the EN 50221 ca_pmt APDU out
// (ca_pmt_list_management first, no APDU tag, no length field).
//
// Bad input: the builder returns false
// with *objectLength 0, and the caller drops the object, when
//   - a pointer is null, the section is shorter than its 9 fixed bytes plus
//     the CRC, or objectCapacity is below the 6 bytes of the smallest object;
//   - program_info_length, an entry's 5-byte header or ES_info_length reaches
//     past the last byte before the CRC (checked for every entry);
//   - a descriptor that the builder walks (at program level, or in a taken
//     stream) has its length byte, or its body, outside its own loop;
//   - a taken stream's CA descriptors give an ES_info_length of 4096, which
//     the 12-bit field cannot carry (never for a section of valid size);
//   - the object would not fit in objectCapacity bytes.
// Refusing, rather than cutting the object short, is deliberate: the caller
// sends whatever comes back true, and a CAM given a CA PMT that names only
// some of the streams, or descriptors cut from a corrupt section, would
// descramble the wrong thing without anyone knowing; a refusal just means
// no CA PMT for that section, and the next section is another chance.
// Nothing is ever read past section[length - 5] (the CRC is not touched)
// and nothing is written past object[objectCapacity - 1]. On false, the
// bytes of object[] below objectCapacity are unspecified. The descriptor
// loops of streams that are not taken are not read, so not checked either.
// *objectLength is set to 0 on entry and to the object's size on success;
// the write position lives in a register in between (nobody can look at it
// during the call), so the result is the same as a running count.
//
// No allocation, no state: one pass over the program-level descriptors and
// one over the stream entries, which checks each entry's lengths and writes
// the taken ones' parts as it goes, so an untaken entry costs one header step.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugin/corvanta_bda_ext.h"

namespace {

constexpr int32_t kFixedBytes = 9;  // program_number .. program_info_length
constexpr int32_t kCrcBytes = 4;
constexpr int32_t kEntryHeader = 5;  // stream_type, elementary_PID, ES_info_length
constexpr int32_t kMinObject = 6;    // 03, program_number, version byte, F0 00
constexpr int32_t kMaxProgramCa = 255;
constexpr int32_t kMaxInfoLength = 0x0FFF;
constexpr uint8_t kCaDescriptorTag = 0x09;
constexpr uint8_t kListManagementOnly = 0x03;
constexpr uint8_t kOkDescrambling = 0x01;

// Big-endian fields, read byte by byte.
inline int32_t Low12(const uint8_t* p) { return ((p[0] & 0x0F) << 8) | p[1]; }
inline int32_t Low13(const uint8_t* p) { return ((p[0] & 0x1F) << 8) | p[1]; }

// A descriptor loop [at, end): one tag/length step at a time, each checked
// against the loop's own end before anything past the length byte is read.
struct DescriptorLoop {
    const uint8_t* at;
    const uint8_t* end;

    // True with the next descriptor's tag and its whole size (length + 2);
    // false at the end of the loop, with broken set when the descriptor's
    // length byte or body lies outside the loop.
    inline bool Next(uint8_t& tag, int32_t& size, const uint8_t*& start, bool& broken) {
        const ptrdiff_t left = end - at;
        if (left <= 0) return false;
        if (left < 2 || (size = at[1] + 2) > left) {
            broken = true;
            return false;
        }
        tag = at[0];
        start = at;
        at += size;
        return true;
    }
};

// One stream part for the whole entry at g (its header and ES_info_length
// already checked against the bound): the entry's first 3 bytes,
// ES_info_length, and 0x01 with the CA descriptors when there are any.
// False when its descriptor loop is broken, when ES_info_length would not
// fit 12 bits, or when the part does not fit the buffer.
inline bool AppendStreamPart(const uint8_t* g, uint8_t* object, int32_t& pos, int32_t capacity) {
    if (pos > capacity - kEntryHeader) return false;
    object[pos] = g[0];
    object[pos + 1] = g[1];
    object[pos + 2] = g[2];
    const int32_t lengthAt = pos + 3;
    if (Low12(g + 3) == 0) {  // the common stream without descriptors
        object[lengthAt] = 0;
        object[lengthAt + 1] = 0;
        pos += kEntryHeader;
        return true;
    }
    int32_t at = pos + kEntryHeader;

    int32_t caBytes = 0;
    DescriptorLoop loop{g + kEntryHeader, g + kEntryHeader + Low12(g + 3)};
    uint8_t tag = 0;
    int32_t size = 0;
    const uint8_t* start = nullptr;
    bool broken = false;
    while (loop.Next(tag, size, start, broken)) {
        if (tag != kCaDescriptorTag) continue;
        if (caBytes == 0) {
            if (at >= capacity) return false;
            object[at++] = kOkDescrambling;
        }
        if (size > capacity - at) return false;
        std::memcpy(object + at, start, static_cast<size_t>(size));
        at += size;
        caBytes += size;
    }
    if (broken) return false;

    const int32_t esInfo = caBytes == 0 ? 0 : caBytes + 1;
    if (esInfo > kMaxInfoLength) return false;
    object[lengthAt] = static_cast<uint8_t>(esInfo >> 8);
    object[lengthAt + 1] = static_cast<uint8_t>(esInfo & 0xFF);
    pos = at;
    return true;
}

inline bool Fail(int32_t* objectLength) {
    *objectLength = 0;
    return false;
}

}  // namespace

bool CCorvantaBdaExt::BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid,
                                 int32_t secondPid, uint8_t* object, int32_t* objectLength,
                                 int32_t objectCapacity) {
    if (objectLength == nullptr) return false;
    *objectLength = 0;
    if (section == nullptr || object == nullptr) return false;
    if (length < kFixedBytes + kCrcBytes || objectCapacity < kMinObject) return false;

    // Everything read stands in [section, bound): the CRC starts at bound.
    const uint8_t* const bound = section + (length - kCrcBytes);
    const int32_t pil = Low12(section + 7);
    if (pil > (length - kCrcBytes) - kFixedBytes) return false;
    const uint8_t* const streams = section + kFixedBytes + pil;

    // 1. Program part.
    object[0] = kListManagementOnly;
    object[1] = section[0];
    object[2] = section[1];
    object[3] = section[2];

    // 2. Program-level CA descriptors, straight to offset 7. A copy that would
    // go past 255 bytes or past the buffer is skipped: past 255 the object
    // carries none of them, and past the buffer the object cannot be made.
    int32_t h = 0;
    {
        DescriptorLoop loop{section + kFixedBytes, streams};
        uint8_t tag = 0;
        int32_t size = 0;
        const uint8_t* start = nullptr;
        bool broken = false;
        while (loop.Next(tag, size, start, broken)) {
            if (tag != kCaDescriptorTag) continue;
            if (h + size <= kMaxProgramCa && 7 + h + size <= objectCapacity) {
                std::memcpy(object + 7 + h, start, static_cast<size_t>(size));
            }
            h += size;
        }
        if (broken) return Fail(objectLength);
    }

    // 3. program_info_length: 0000 and h + 1 with the command byte, else F0 00.
    int32_t pos;
    if (h >= 1 && h <= kMaxProgramCa) {
        if (7 + h > objectCapacity) return Fail(objectLength);
        object[4] = static_cast<uint8_t>((h + 1) >> 8);
        object[5] = static_cast<uint8_t>((h + 1) & 0xFF);
        object[6] = kOkDescrambling;
        pos = 7 + h;
    } else {
        object[4] = 0xF0;
        object[5] = 0x00;
        pos = kMinObject;
    }

    // 4-6. One walk over the entries: each header and ES_info_length is
    // checked against the bound before it is used, and a taken entry's part
    // is written at once. A bad entry after a written part still refuses the
    // whole section, so a true result always stands for a sound one.
    for (const uint8_t* g = streams; g < bound;) {
        if (bound - g < kEntryHeader) return Fail(objectLength);
        const int32_t esl = Low12(g + 3);
        if (esl > (bound - g) - kEntryHeader) return Fail(objectLength);
        const int32_t pid = Low13(g + 1);
        if ((pid == firstPid || pid == secondPid) &&
            !AppendStreamPart(g, object, pos, objectCapacity)) {
            return Fail(objectLength);
        }
        g += kEntryHeader + esl;
    }

    // 7.
    *objectLength = pos;
    return true;
}
