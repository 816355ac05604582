// libFuzzer target for BuildCaPmt (ci/ca_pmt_builder.cpp,
// compiled in directly; nothing else of the plug-in is linked).
//
// Input layout (the seed corpus in fuzz/corpus/ca_pmt/ follows it):
//   bytes 0-1  firstPid selector, big-endian   } see PidFrom()
//   bytes 2-3  secondPid selector, big-endian  }
//   byte  4    capacity selector                 see CapacityFrom()
//   bytes 5-   the section from program_number on, CRC included
//
// The section is copied to a heap block of exactly its length with its last
// four bytes (the CRC) poisoned, and the object goes to a heap block of
// exactly the capacity, so AddressSanitizer stops any read of the CRC or
// past the section and any write past the capacity. Then, on every input:
//   - *objectLength stays within 0..capacity, and is 0 when the result is false;
//   - a true result has an object of at most length + 1 per taken stream
//     bytes that parses back as a well-formed CA PMT: 0x03
//     first, program_info_length F0 00 or 0000+12 bits counting the command
//     byte and whole CA descriptors, every stream part whole with an
//     ES_info_length of 0 or 0000+12 bits counting 0x01 and whole CA
//     descriptors, only tag 9 inside the loops, the object's end where the
//     last part ends, and every part's PID one of the two asked for;
//   - the result and the bytes agree with a plain reference model of the
//     contract documented in ci/ca_pmt_builder.h: true with the same
//     object exactly when the section is well formed and the object fits.
// Any violation prints what broke and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "ci/ca_pmt_builder.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZUVI_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZUVI_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef ZUVI_POISON
#define ZUVI_POISON(p, n) ((void)(p), (void)(n))
#define ZUVI_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Violation(const char* what, const uint8_t* object, int32_t length) {
    std::fprintf(stderr, "ca_pmt_fuzzer: %s (objectLength %d)\n", what, static_cast<int>(length));
    if (object != nullptr && length > 0) {
        for (int32_t i = 0; i < length && i < 512; ++i) std::fprintf(stderr, "%02X ", object[i]);
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

// 0x0000-0x3FFF as it stands (half of it a valid PID, half above 8191);
// bit 14 adds 0x10000 (low bits that would match if compared carelessly);
// bit 15 makes it negative.
int32_t PidFrom(const uint8_t* p) {
    const int32_t raw = (p[0] << 8) | p[1];
    int32_t pid = raw & 0x3FFF;
    if (raw & 0x4000) pid += 0x10000;
    if (raw & 0x8000) pid = -pid - 1;
    return pid;
}

// Bit 7: the instance's buffer. Otherwise, for an input that gives an object,
// a capacity around its size (size - 4 to size + 3, the low three bits);
// for one that does not, 0 to 127.
int32_t CapacityFrom(uint8_t selector, const std::optional<Bytes>& expected) {
    if (selector & 0x80) return kCaPmtBufferSize;
    if (expected) {
        const int32_t c = static_cast<int32_t>(expected->size()) - 4 + (selector & 0x07);
        return c < 0 ? 0 : c;
    }
    return selector & 0x7F;
}

// The reference: the contract of ci/ca_pmt_builder.h written plainly.
// nullopt for a section the builder must refuse whatever the capacity.
std::optional<Bytes> Reference(const uint8_t* in, int32_t length, int32_t first, int32_t second) {
    if (length < 13) return std::nullopt;
    const size_t bound = static_cast<size_t>(length) - 4;
    const size_t pil = static_cast<size_t>(((in[7] & 0x0F) << 8) | in[8]);
    if (9 + pil > bound) return std::nullopt;

    // A descriptor loop [from, to): its CA descriptors, or nullopt if broken.
    auto caOf = [&](size_t from, size_t to) -> std::optional<Bytes> {
        Bytes ca;
        size_t i = from;
        while (i < to) {
            if (i + 2 > to) return std::nullopt;
            const size_t size = static_cast<size_t>(in[i + 1]) + 2;
            if (i + size > to) return std::nullopt;
            if (in[i] == 0x09) ca.insert(ca.end(), in + i, in + i + size);
            i += size;
        }
        return ca;
    };

    const std::optional<Bytes> programCa = caOf(9, 9 + pil);
    if (!programCa) return std::nullopt;
    Bytes out{0x03, in[0], in[1], in[2]};
    if (!programCa->empty() && programCa->size() <= 255) {
        const size_t n = programCa->size() + 1;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(0x01);
        out.insert(out.end(), programCa->begin(), programCa->end());
    } else {
        out.push_back(0xF0);
        out.push_back(0x00);
    }

    std::vector<size_t> entries;
    for (size_t g = 9 + pil; g < bound;) {
        if (g + 5 > bound) return std::nullopt;
        const size_t esl = static_cast<size_t>(((in[g + 3] & 0x0F) << 8) | in[g + 4]);
        if (g + 5 + esl > bound) return std::nullopt;
        entries.push_back(g);
        g += 5 + esl;
    }
    for (size_t g : entries) {
        const int32_t pid = ((in[g + 1] & 0x1F) << 8) | in[g + 2];
        if (pid != first && pid != second) continue;
        const size_t esl = static_cast<size_t>(((in[g + 3] & 0x0F) << 8) | in[g + 4]);
        const std::optional<Bytes> ca = caOf(g + 5, g + 5 + esl);
        if (!ca) return std::nullopt;
        out.insert(out.end(), in + g, in + g + 3);
        if (ca->empty()) {
            out.push_back(0x00);
            out.push_back(0x00);
            continue;
        }
        const size_t n = ca->size() + 1;
        if (n > 0x0FFF) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(0x01);
        out.insert(out.end(), ca->begin(), ca->end());
    }
    return out;
}

// A CA descriptor loop [from, to) of the object: whole descriptors, tag 9.
bool CaLoopWellFormed(const uint8_t* o, int32_t from, int32_t to) {
    int32_t i = from;
    while (i < to) {
        if (to - i < 2 || o[i] != 0x09) return false;
        i += o[i + 1] + 2;
    }
    return i == to;
}

int32_t Fail(const char** why, const char* what) {
    *why = what;
    return -1;
}

// The object parses back as a CA PMT; returns the number of stream parts,
// or -1 (with *why set) if it does not.
int32_t ParseBack(const uint8_t* o, int32_t n, int32_t first, int32_t second, const char** why) {
    if (n < 6) return Fail(why, "object shorter than 6 bytes");
    if (o[0] != 0x03) return Fail(why, "ca_pmt_list_management is not 0x03");
    int32_t pos = 6;
    if (!(o[4] == 0xF0 && o[5] == 0x00)) {
        if (o[4] & 0xF0)
            return Fail(why, "program_info_length reserved bits neither 1111 nor 0000");
        const int32_t pil = ((o[4] & 0x0F) << 8) | o[5];
        if (pil < 3 || pil > 256) return Fail(why, "program_info_length outside 3..256");
        if (6 + pil > n) return Fail(why, "program_info_length past the object");
        if (o[6] != 0x01) return Fail(why, "program ca_pmt_cmd_id is not 0x01");
        if (!CaLoopWellFormed(o, 7, 6 + pil)) return Fail(why, "bad program CA loop");
        pos = 6 + pil;
    }
    int32_t parts = 0;
    while (pos < n) {
        if (n - pos < 5) return Fail(why, "stream part header cut");
        const int32_t pid = ((o[pos + 1] & 0x1F) << 8) | o[pos + 2];
        if (pid != first && pid != second) return Fail(why, "stream part of a PID not asked for");
        if (o[pos + 3] & 0xF0) return Fail(why, "ES_info_length upper bits not 0");
        const int32_t esl = ((o[pos + 3] & 0x0F) << 8) | o[pos + 4];
        if (esl > n - pos - 5) return Fail(why, "ES_info_length past the object");
        if (esl != 0) {
            if (esl < 3) return Fail(why, "ES_info_length 1 or 2");
            if (o[pos + 5] != 0x01) return Fail(why, "stream ca_pmt_cmd_id is not 0x01");
            if (!CaLoopWellFormed(o, pos + 6, pos + 5 + esl))
                return Fail(why, "bad stream CA loop");
        }
        pos += 5 + esl;
        ++parts;
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > (1u << 20)) return 0;
    const int32_t first = PidFrom(data);
    const int32_t second = PidFrom(data + 2);
    const uint8_t capacitySelector = data[4];
    const int32_t length = static_cast<int32_t>(size - 5);

    // The section alone, in a block of exactly its size; the CRC poisoned.
    uint8_t* section = new uint8_t[static_cast<size_t>(length)];
    if (length > 0) std::memcpy(section, data + 5, static_cast<size_t>(length));
    const std::optional<Bytes> expected = Reference(section, length, first, second);
    if (length >= 4) ZUVI_POISON(section + length - 4, 4);

    const int32_t capacity = CapacityFrom(capacitySelector, expected);
    uint8_t* object = new uint8_t[static_cast<size_t>(capacity)];
    int32_t objectLength = -12345;
    const bool ok = BuildCaPmt(section, length, first, second, object, &objectLength, capacity);

    if (objectLength < 0 || objectLength > capacity) {
        Violation("objectLength outside 0..capacity", nullptr, objectLength);
    }
    if (!ok && objectLength != 0) Violation("false with objectLength not 0", nullptr, objectLength);
    if (ok) {
        const char* why = nullptr;
        const int32_t parts = ParseBack(object, objectLength, first, second, &why);
        if (parts < 0) Violation(why, object, objectLength);
        if (objectLength > length + parts) {
            Violation("object longer than the section plus one byte per stream", object,
                      objectLength);
        }
    }
    const bool shouldFit = expected && static_cast<int32_t>(expected->size()) <= capacity;
    if (ok != shouldFit) {
        Violation(ok ? "true where the reference refuses" : "false where the reference builds",
                  object, objectLength);
    }
    if (ok && (static_cast<int32_t>(expected->size()) != objectLength ||
               std::memcmp(expected->data(), object, expected->size()) != 0)) {
        Violation("object differs from the reference", object, objectLength);
    }

    if (length >= 4) ZUVI_UNPOISON(section + length - 4, 4);
    delete[] object;
    delete[] section;
    return 0;
}
