// How the CA PMT builder gets there: no allocation, no state; one pass over
// the program-level descriptors and one over the stream entries, which
// checks each entry's lengths and writes the taken ones' parts as it goes,
// so an untaken entry costs one header step.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ci/ca_pmt_builder.h"
#include "psi/psi_reader.h"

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

// An entry's elementary_PID and ES_info_length bytes (g + 1 to g + 4) as
// one big-endian word: one load instead of four on the entry walk.
inline uint32_t PidAndLength(const uint8_t* g) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, g + 1, sizeof word);
        return __builtin_bswap32(word);
    } else {
        return (uint32_t{g[1]} << 24) | (uint32_t{g[2]} << 16) | (uint32_t{g[3]} << 8) | g[4];
    }
}

// Copies n >= 2 bytes as two fixed-size moves that may overlap each other
// (never a byte outside either range): for the few bytes of a CA descriptor
// run that is cheaper than a library call.
template <typename Word>
inline void CopyEnds(uint8_t* to, const uint8_t* from, int32_t n) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

struct Bytes16 {
    uint64_t low;
    uint64_t high;
};

inline void CopyShort(uint8_t* to, const uint8_t* from, int32_t n) {
    if (n > 32) {
        std::memcpy(to, from, static_cast<size_t>(n));
    } else if (n >= 16) {
        CopyEnds<Bytes16>(to, from, n);
    } else if (n >= 8) {
        CopyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
        CopyEnds<uint32_t>(to, from, n);
    } else {
        CopyEnds<uint16_t>(to, from, n);
    }
}

constexpr int32_t kBrokenLoop = -1;

// Walks the descriptor loop s[i .. end), one tag/length step at a time, and
// copies its CA descriptors to object[first...] in section order. A step
// reads a tag and a length byte only while two bytes are left; a length that
// leaves the loop ends the walk past its end, so only the end is checked,
// and a run is copied only once it is known to end inside the loop. The CA
// descriptors that follow each other go as one run, so a stream's two or
// three CA systems cost one copy. Returns the CA descriptors' size in all, or
// kBrokenLoop when a descriptor's length byte or body lies outside the loop.
// They are all copied when they end at or before object[limit]; otherwise
// some may not be, and nothing is written from object[limit] on (the caller
// then drops the copy or the object).
template <bool kCheckRoom>
[[gnu::always_inline]] inline int32_t CopyCaDescriptors(const uint8_t* s, int32_t i, int32_t end,
                                                        uint8_t* object, int32_t first,
                                                        int32_t limit) {
    const int32_t room = limit - first;
    int32_t total = 0;
    for (;;) {
        while (end - i >= 2 && s[i] != kCaDescriptorTag) i += s[i + 1] + 2;
        if (end - i < 2) break;
        const int32_t runFrom = i;
        do {
            i += s[i + 1] + 2;
        } while (end - i >= 2 && s[i] == kCaDescriptorTag);
        if (i > end) return kBrokenLoop;
        const int32_t runSize = i - runFrom;
        if (!kCheckRoom || total + runSize <= room) {
            CopyShort(object + first + total, s + runFrom, runSize);
        }
        total += runSize;
    }
    return i == end ? total : kBrokenLoop;
}

// One stream part for the whole entry at g (its header and ES_info_length
// already checked against the bound): the entry's first 3 bytes,
// ES_info_length, and 0x01 with the CA descriptors when there are any.
// False when its descriptor loop is broken, when ES_info_length would not
// fit 12 bits, or (kCheckRoom) when the part does not fit the buffer.
template <bool kCheckRoom>
[[gnu::always_inline]] inline bool AppendStreamPart(const uint8_t* g, int32_t esl, uint8_t* object,
                                                    int32_t& pos, int32_t capacity) {
    if (kCheckRoom && pos > capacity - kEntryHeader) return false;
    // The first 3 bytes with one move of 4; the fourth is overwritten below.
    std::memcpy(object + pos, g, 4);
    const int32_t lengthAt = pos + 3;
    const int32_t commandAt = pos + kEntryHeader;
    int32_t caBytes = 0;
    if (esl != 0) {  // most streams without CA have no descriptors at all
        caBytes = CopyCaDescriptors<kCheckRoom>(g, kEntryHeader, kEntryHeader + esl, object,
                                                commandAt + 1, capacity);
        if (caBytes == kBrokenLoop) return false;
    }
    if (caBytes == 0) {
        object[lengthAt] = 0;
        object[lengthAt + 1] = 0;
        pos = commandAt;
        return true;
    }
    // All copied exactly when the last one fitted.
    if (kCheckRoom && caBytes > capacity - commandAt - 1) return false;
    const int32_t esInfo = caBytes + 1;
    if (esInfo > kMaxInfoLength) return false;
    object[lengthAt] = static_cast<uint8_t>(esInfo >> 8);
    object[lengthAt + 1] = static_cast<uint8_t>(esInfo & 0xFF);
    object[commandAt] = kOkDescrambling;
    pos = commandAt + esInfo;
    return true;
}

inline bool Fail(int32_t* objectLength) {
    *objectLength = 0;
    return false;
}

// The object of a section whose fixed fields and program_info_length are
// checked. kCheckRoom: check every write against the capacity; without it
// the caller has made sure that the object of any section of this length
// fits, so no check can fail.
template <bool kCheckRoom>
bool Build(const uint8_t* section, int32_t length, int32_t firstPid, int32_t secondPid,
           uint8_t* object, int32_t* objectLength, int32_t objectCapacity) {
    // Everything read stands in section[0 .. bound): the CRC starts at bound.
    const int32_t bound = length - kCrcBytes;
    const int32_t pil = psi::Low12(section + 7);

    // The program part.
    object[0] = kListManagementOnly;
    object[1] = section[0];
    object[2] = section[1];
    object[3] = section[2];

    // Program-level CA descriptors go straight to offset 7. A copy that would
    // go past 255 bytes or past the buffer is skipped: past 255 the object
    // carries none of them, and past the buffer the object cannot be made.
    const int32_t h = CopyCaDescriptors<true>(
        section, kFixedBytes, kFixedBytes + pil, object, 7,
        objectCapacity < 7 + kMaxProgramCa ? objectCapacity : 7 + kMaxProgramCa);
    if (h == kBrokenLoop) return Fail(objectLength);

    // program_info_length: 0000 and h + 1 with the command byte, else F0 00.
    int32_t pos;
    if (h >= 1 && h <= kMaxProgramCa) {
        if (kCheckRoom && 7 + h > objectCapacity) return Fail(objectLength);
        object[4] = static_cast<uint8_t>((h + 1) >> 8);
        object[5] = static_cast<uint8_t>((h + 1) & 0xFF);
        object[6] = kOkDescrambling;
        pos = 7 + h;
    } else {
        object[4] = 0xF0;
        object[5] = 0x00;
        pos = kMinObject;
    }

    // One walk over the entries. A header is read only while 5 bytes are
    // left before the CRC; a taken entry's descriptor loop is checked against
    // the bound before it is walked and its part is written at once; any other
    // ES_info_length that leaves the bound ends the walk away from it. A bad
    // entry after a written part still refuses the whole section, so a true
    // result always stands for a sound one.
    int32_t g = kFixedBytes + pil;
    while (bound - g >= kEntryHeader) {
        const uint32_t fields = PidAndLength(section + g);
        const auto esl = static_cast<int32_t>(fields & 0x0FFF);
        const auto pid = static_cast<int32_t>((fields >> 16) & 0x1FFF);
        const int32_t next = g + kEntryHeader + esl;
        if ((pid == firstPid || pid == secondPid) &&
            (next > bound ||
             !AppendStreamPart<kCheckRoom>(section + g, esl, object, pos, objectCapacity))) {
            return Fail(objectLength);
        }
        g = next;
    }
    if (g != bound) return Fail(objectLength);

    *objectLength = pos;
    return true;
}

}  // namespace

bool BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid, int32_t secondPid,
                uint8_t* object, int32_t* objectLength, int32_t objectCapacity) {
    if (objectLength == nullptr) return false;
    *objectLength = 0;
    if (section == nullptr || object == nullptr) return false;
    if (length < kFixedBytes + kCrcBytes || objectCapacity < kMinObject) return false;
    if (psi::Low12(section + 7) > length - kCrcBytes - kFixedBytes) return false;
    // Every byte written stems from a part of the section that was checked
    // to lie inside it, and each part is written once: the object is at most
    // length - 6 bytes plus one command byte per taken entry of at least 5
    // bytes. A buffer that large takes any such object, and the ordinary
    // caller's 20,000 bytes always are.
    const int64_t largest = int64_t{length} - 6 + length / kEntryHeader;
    return objectCapacity >= largest ? Build<false>(section, length, firstPid, secondPid, object,
                                                    objectLength, objectCapacity)
                                     : Build<true>(section, length, firstPid, secondPid, object,
                                                   objectLength, objectCapacity);
}
