// How the CA PMT builder gets there: no allocation, no state; one pass over
// the program-level descriptors and one over the stream entries, which
// checks each entry's lengths and writes the taken ones' parts as it goes,
// so an untaken entry costs one header step. Positions are pointer-sized,
// so that no index is widened on each step of a walk. The common path is
// laid out to take few branches: on a core shared with another thread, a
// taken branch costs more than the few instructions that avoid it.
#include "ci/ca_pmt_builder.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "psi/psi_reader.h"

namespace {

// The object's headers are composed as little-endian words.
static_assert(std::endian::native == std::endian::little);

constexpr ptrdiff_t kFixedBytes = 9;  // program_number .. program_info_length
constexpr ptrdiff_t kCrcBytes = 4;
constexpr ptrdiff_t kEntryHeader = 5;  // stream_type, elementary_PID, ES_info_length
constexpr ptrdiff_t kMinObject = 6;    // 03, program_number, version byte, F0 00
constexpr ptrdiff_t kProgramCaAt = 7;  // after program_info_length and the command byte
constexpr ptrdiff_t kPartCaAt = 6;     // likewise in a stream part
constexpr ptrdiff_t kHeadWord = 8;     // the store that writes a head
constexpr ptrdiff_t kMaxProgramCa = 255;
constexpr ptrdiff_t kMaxInfoLength = 0x0FFF;
constexpr uint8_t kCaDescriptorTag = 0x09;
constexpr uint8_t kListManagementOnly = 0x03;
constexpr uint8_t kOkDescrambling = 0x01;
constexpr uint64_t kNoProgramInfo = uint64_t{0xF0} << 32;  // F0 00 at offset 4
constexpr uint64_t kProgramCommand = uint64_t{kOkDescrambling} << 48;

// The first three bytes at p, in the low three bytes of a word.
inline uint64_t Low3(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word & 0x00FFFFFF;
}

// The first three bytes at p, from the second byte of a word on: a 32-bit
// shift drops the fourth without a mask.
inline uint64_t Low3Up8(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return static_cast<uint32_t>(word << 8);
}

// elementary_PID (with its reserved bits) and ES_info_length of the entry
// at p, big-endian in the low 32 bits of a word.
inline uint64_t EntryFields(const uint8_t* p) { return psi::Be32(p + 1); }
constexpr uint64_t kPidInFields = uint64_t{0x1FFF} << 16;

// program_info_length, read as the low bits of a word so that no narrow
// value has to be widened.
inline ptrdiff_t ProgramInfoLength(const uint8_t* section) {
    return psi::Be32(section + 5) & kMaxInfoLength;
}

// The value, which the optimizer can no longer tie to the expression it came
// from: so that a walk keeps no second register for a position that a rarer
// path can find again (a taken entry's start, from its end and
// ES_info_length; a run's start, only once the run is copied), and so that a
// value is computed where it stands rather than from registers kept for it.
template <typename T>
inline T Opaque(T value) {
    asm("" : "+r"(value));
    return value;
}

inline void Store64(uint8_t* to, uint64_t word) { std::memcpy(to, &word, sizeof word); }

// A 12-bit length field with its four reserved bits 0.
inline void StoreLength(uint8_t* to, ptrdiff_t length) {
    const auto field = __builtin_bswap16(static_cast<uint16_t>(length));
    std::memcpy(to, &field, sizeof field);
}

template <typename Word>
inline void Move(uint8_t* to, const uint8_t* from) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
}

struct Bytes16 {
    uint64_t low;
    uint64_t high;
};

// Copies n >= 2 bytes as two fixed-size moves that may overlap each other
// (never a byte outside either range): for the few bytes of a CA descriptor
// run that is cheaper than a library call.
template <typename Word>
inline void CopyEnds(uint8_t* to, const uint8_t* from, ptrdiff_t n) {
    Move<Word>(to, from);
    Move<Word>(to + n - sizeof(Word), from + n - sizeof(Word));
}

// A run longer than two moves (five CA systems or more, which is rare), by
// one string move: no call of memcpy, a library function the plug-in does
// not import, and no registers of its own, which a loop would take from the
// walk around it. The moves of its first and last bytes are there for a
// checked build: the sanitizer does not see into the asm, and a run whose
// ends lie inside the buffers lies inside them whole.
inline void CopyLong(uint8_t* to, const uint8_t* from, ptrdiff_t n) {
    Move<uint8_t>(to, from);
    Move<uint8_t>(to + n - 1, from + n - 1);
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}

// Two or three CA systems make the common run of 16 to 32 bytes, one
// makes 8 to 15: those are tested first.
[[gnu::always_inline]] inline void CopyShort(uint8_t* to, const uint8_t* from, ptrdiff_t n) {
    if (static_cast<size_t>(n - 16) <= 16) [[likely]] {
        CopyEnds<Bytes16>(to, from, n);
    } else if (n > 32) {
        CopyLong(to, from, n);
    } else if (n >= 8) {
        CopyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
        CopyEnds<uint32_t>(to, from, n);
    } else {
        CopyEnds<uint16_t>(to, from, n);
    }
}

// Above any length a loop can have, so that one test against a limit also
// catches a broken loop.
constexpr ptrdiff_t kBrokenLoop = PTRDIFF_MAX;

// Descriptor loops end at `end`, and i counts up from a loop's start to 0,
// so that each step is tested against a constant. A step reads a tag and a
// length byte only while two bytes are left; a length that leaves the loop
// ends the walk past its end, so only the end is checked.

// Steps i over the descriptors before the loop's first CA descriptor: true
// with end[i] on it, false once no descriptor is left (i is then 0 for a
// sound loop). Many loops hold none, and their callers' work ends here.
inline bool SkipToCa(const uint8_t* end, ptrdiff_t& i) {
    if (i >= -1) [[unlikely]] {
        return false;
    }
    // Laid out for the loop without one: a skipped descriptor costs one
    // taken branch, and the walk falls out of it at the end.
    for (;;) {
        if (end[i] == kCaDescriptorTag) return true;
        i += end[i + 1] + 2;
        if (__builtin_expect_with_probability(i >= -1, 1, 0.5)) return false;
    }
}

// Copies the CA descriptors of a loop from the one at end[i] on to `to`, in
// section order. The CA descriptors that follow each other go as one run,
// copied once it is known to end inside the loop, so a stream's two or three
// CA systems cost one copy; the descriptor that ends a run is stepped over
// without a second look at its tag. Returns the CA descriptors' size in all,
// or kBrokenLoop when a descriptor's length byte or body lies outside the
// loop. They are all copied when they fit in `room` bytes; otherwise some
// may not be, and nothing is written from to[room] on (the caller then drops
// the copy or the object).
template <bool kCheckRoom>
[[gnu::always_inline]] inline ptrdiff_t CopyCaDescriptors(const uint8_t* end, ptrdiff_t i,
                                                          uint8_t* to, ptrdiff_t room) {
    ptrdiff_t total = 0;
    for (;;) {
        const ptrdiff_t runFrom = i;
        i += end[i + 1] + 2;
        while (__builtin_expect_with_probability(i < -1 && end[i] == kCaDescriptorTag, 1, 0.5)) {
            i += end[i + 1] + 2;
        }
        if (i > 0) return kBrokenLoop;
        const ptrdiff_t runSize = i - runFrom;
        uint8_t* const at = to + total;
        total += runSize;
        if (!kCheckRoom || total <= room) CopyShort(at, end + Opaque(runFrom), runSize);
        if (i >= -1) return i == 0 ? total : kBrokenLoop;
        i += end[i + 1] + 2;
        // The descriptor that ended the run often ends the loop too.
        if (__builtin_expect_with_probability(i >= -1, 1, 0.5)) return i == 0 ? total : kBrokenLoop;
        if (!SkipToCa(end, i)) return i == 0 ? total : kBrokenLoop;
    }
}

// One stream part for the entry whose descriptor loop runs from end[i] to
// end (checked against the bound; the entry's 5-byte header stands just
// before it), written at out: the entry's first 3 bytes, ES_info_length,
// and 0x01 with the CA descriptors when there are any. False when its
// descriptor loop is broken, when ES_info_length would not fit 12 bits, or
// (kCheckRoom) when the part does not fit the room.
template <bool kCheckRoom>
[[gnu::always_inline]] inline bool AppendStreamPart(const uint8_t* end, ptrdiff_t i, uint8_t*& out,
                                                    ptrdiff_t room) {
    uint8_t* const part = out;
    const uint8_t* const g = end + i - kEntryHeader;
    if (!SkipToCa(end, i)) {
        // None: ES_info_length 0.
        if (i != 0 || (kCheckRoom && room < kEntryHeader)) return false;
        if (!kCheckRoom || room >= kHeadWord) {
            Store64(part, Low3(g));
        } else {
            Move<uint32_t>(part, g);
            StoreLength(part + 3, 0);
        }
        out = part + kEntryHeader;
        return true;
    }
    // The head and the command byte (a byte store: no 64-bit constant to
    // hold through the walk); bytes 3 and 4 are the entry's own until
    // ES_info_length is set, once the loop is walked.
    if (kCheckRoom && room < kPartCaAt) return false;
    Move<uint32_t>(part, g);
    part[kEntryHeader] = kOkDescrambling;
    const ptrdiff_t caBytes =
        CopyCaDescriptors<kCheckRoom>(end, i, part + kPartCaAt, room - kPartCaAt);
    // ES_info_length counts the command byte. A broken loop fails the first
    // test. All copied exactly when the last one fitted.
    if (caBytes >= kMaxInfoLength) [[unlikely]] {
        return false;
    }
    if (kCheckRoom && caBytes > room - kPartCaAt) return false;
    StoreLength(part + 3, caBytes + 1);
    out = part + kPartCaAt + caBytes;
    return true;
}

// 03, program_number, the version byte, and F0 00 as for a program without
// CA descriptors, and the command byte that follows when it has some.
template <bool kCheckRoom>
inline void WriteProgramHead(const uint8_t* section, uint8_t* object, ptrdiff_t capacity) {
    if (!kCheckRoom || capacity >= kHeadWord) {
        Store64(object, kListManagementOnly | Low3Up8(section) | kNoProgramInfo | kProgramCommand);
    } else {
        object[0] = kListManagementOnly;
        std::memcpy(object + 1, section, 3);
        object[4] = 0xF0;
        object[5] = 0x00;
    }
}

inline bool Fail(int32_t* objectLength) {
    *objectLength = 0;
    return false;
}

// The object of a section whose fixed fields and program_info_length are
// checked. kCheckRoom: check every write against the capacity; without it
// the caller has made sure that the object of any section of this length
// fits, with room for a head word's spare bytes, so no check can fail.
template <bool kCheckRoom>
bool Build(const uint8_t* section, ptrdiff_t length, int32_t firstPid, int32_t secondPid,
           uint8_t* object, int32_t* objectLength, ptrdiff_t capacity) {
    // Everything read stands before stop: the CRC starts there. Positions
    // in the entry walk count up to 0 at stop. Taken here, so that section
    // and length hold no registers through the program-level walk.
    const uint8_t* const stop = Opaque(section + length - kCrcBytes);
    const ptrdiff_t pil = ProgramInfoLength(section);
    const uint8_t* const entries = section + kFixedBytes + pil;

    WriteProgramHead<kCheckRoom>(section, object, capacity);

    // Program-level CA descriptors go straight to their place. With the
    // room checked, a copy that would go past 255 bytes or past the buffer
    // is skipped: past 255 the object carries none of them, and past the
    // buffer the object cannot be made. Unchecked, they fit either way.
    uint8_t* out = object + kMinObject;
    ptrdiff_t p = -pil;
    if (SkipToCa(entries, p)) {
        const ptrdiff_t programRoom =
            capacity < kProgramCaAt + kMaxProgramCa ? capacity - kProgramCaAt : kMaxProgramCa;
        const ptrdiff_t h =
            CopyCaDescriptors<kCheckRoom>(entries, p, object + kProgramCaAt, programRoom);
        if (h <= kMaxProgramCa) [[likely]] {
            if (kCheckRoom && kProgramCaAt + h > capacity) return Fail(objectLength);
            StoreLength(object + 4, h + 1);
            out = object + kProgramCaAt + h;
        } else if (h == kBrokenLoop) {
            return Fail(objectLength);
        }
    } else if (p != 0) {
        return Fail(objectLength);
    }

    // One walk over the entries. A header is read only while 5 bytes are
    // left before the CRC; a taken entry's descriptor loop is checked against
    // the bound before it is walked and its part is written at once; any other
    // ES_info_length that leaves the bound ends the walk away from it. A bad
    // entry after a written part still refuses the whole section, so a true
    // result always stands for a sound one.
    // An entry's PID and ES_info_length come in one word, the PID compared
    // in place; a wanted PID outside 13 bits can match no entry.
    const uint64_t firstKey = uint64_t{static_cast<uint32_t>(firstPid)} << 16;
    const uint64_t secondKey = uint64_t{static_cast<uint32_t>(secondPid)} << 16;
    ptrdiff_t g = entries - stop;
    // Entered with an entry to read, the walk starts without a jump to its
    // test.
    if (g <= -kEntryHeader) [[likely]] {
        do {
            const uint64_t fields = EntryFields(stop + g);
            const uint64_t pidKey = fields & kPidInFields;
            const auto infoLength = static_cast<ptrdiff_t>(fields & kMaxInfoLength);
            ptrdiff_t next = g + kEntryHeader + infoLength;
            if (pidKey == firstKey || pidKey == secondKey) {
                if (next > 0) return Fail(objectLength);
                const uint8_t* const end = stop + next;
                if (!AppendStreamPart<kCheckRoom>(end, Opaque(-infoLength), out,
                                                  capacity - (out - object))) {
                    return Fail(objectLength);
                }
            }
            g = next;
        } while (g <= -kEntryHeader);
    }
    if (g != 0) [[unlikely]] {
        return Fail(objectLength);
    }
    *objectLength = static_cast<int32_t>(out - object);
    return true;
}

// A buffer that may be too small is the rare case: kept out of the way of
// the common one.
[[gnu::noinline, gnu::cold]] bool BuildChecked(const uint8_t* section, ptrdiff_t length,
                                               int32_t firstPid, int32_t secondPid, uint8_t* object,
                                               int32_t* objectLength, ptrdiff_t capacity) {
    if (capacity < kMinObject) return Fail(objectLength);
    return Build<true>(section, length, firstPid, secondPid, object, objectLength, capacity);
}

}  // namespace

bool BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid, int32_t secondPid,
                uint8_t* object, int32_t* objectLength, int32_t objectCapacity) {
    if (objectLength == nullptr) return false;
    if (section == nullptr || object == nullptr) return Fail(objectLength);
    if (length < kFixedBytes + kCrcBytes) return Fail(objectLength);
    if (ProgramInfoLength(section) > length - kCrcBytes - kFixedBytes) return Fail(objectLength);
    // Every byte written stems from a part of the section that was checked
    // to lie inside it, and each part is written once: the object is at most
    // length - 6 bytes plus one command byte per taken entry of at least 5
    // bytes, under 1.2 times the length. Twice the length takes any such
    // object and the spare bytes of its last head word, and the ordinary
    // caller's 20,000 bytes always are.
    return objectCapacity >= 2 * int64_t{length}
               ? Build<false>(section, length, firstPid, secondPid, object, objectLength,
                              objectCapacity)
               : BuildChecked(section, length, firstPid, secondPid, object, objectLength,
                              objectCapacity);
}
