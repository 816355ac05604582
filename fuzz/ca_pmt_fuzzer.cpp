// libFuzzer target for BuildCaPmt (ci/ca_pmt_builder.h,
// compiled in directly; nothing else of the plug-in is linked).
//
// Input layout (the seeds, written from the unit test's tables in
// testkit/ca_pmt_cases.h by `ca_pmt_fuzzer -write_seeds=DIR`, follow it):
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
//   - a true result leaves every byte past the object as it was;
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
#include <string>
#include <vector>

#include "ci/ca_pmt_builder.h"
#include "fuzz/ca_pmt_reference.h"
#include "fuzz/seed_writer.h"
#include "testkit/ca_pmt_cases.h"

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

constexpr uint8_t kUnwritten = 0xCC;

using zuvi_fuzz::Bytes;
using zuvi_fuzz::ParseBack;
using zuvi_fuzz::Reference;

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

// The selector PidFrom turns into `pid`, if there is one.
std::optional<uint16_t> SelectorFor(int32_t pid) {
    const int64_t magnitude = pid < 0 ? -int64_t{pid} - 1 : pid;
    uint16_t raw = 0;
    if (magnitude <= 0x3FFF) {
        raw = static_cast<uint16_t>(magnitude);
    } else if (magnitude >= 0x10000 && magnitude <= 0x13FFF) {
        raw = static_cast<uint16_t>(0x4000 | (magnitude - 0x10000));
    } else {
        return std::nullopt;
    }
    if (pid < 0) raw |= 0x8000;
    const uint8_t bytes[2] = {static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw)};
    if (PidFrom(bytes) != pid) return std::nullopt;
    return raw;
}

// The unit test's cases: each object with the instance's buffer, and one
// byte short of and exactly at the size of those whose size matters; each
// refusal cut to its declared length. A case whose PIDs the selectors cannot
// give, or with a negative length, has no seed.
std::vector<zuvi_fuzz::Seed> Seeds() {
    std::vector<zuvi_fuzz::Seed> seeds;
    const auto add = [&](const std::string& name, int32_t first, int32_t second,
                         uint8_t capacitySelector, const Bytes& section) {
        const std::optional<uint16_t> a = SelectorFor(first);
        const std::optional<uint16_t> b = SelectorFor(second);
        if (!a || !b) return;
        Bytes seed = {static_cast<uint8_t>(*a >> 8), static_cast<uint8_t>(*a),
                      static_cast<uint8_t>(*b >> 8), static_cast<uint8_t>(*b), capacitySelector};
        seed.insert(seed.end(), section.begin(), section.end());
        seeds.push_back({name, seed});
    };
    for (const testkit::CaPmtCase& c : testkit::caPmtObjectCases()) {
        add(c.name, c.first, c.second, 0x80, c.input);
    }
    for (const testkit::CaPmtCase& c : testkit::caPmtCapacityCases()) {
        add(c.name + "_one_short", c.first, c.second, 0x03, c.input);
        add(c.name + "_exact", c.first, c.second, 0x04, c.input);
    }
    for (const testkit::CaPmtRefusal& c : testkit::caPmtRefusals()) {
        if (c.length == testkit::kWholeInput) {
            add(c.name, c.first, c.second, 0x80, c.input);
        } else if (c.length >= 0 && static_cast<size_t>(c.length) <= c.input.size()) {
            add(c.name, c.first, c.second, 0x80,
                Bytes(c.input.begin(), c.input.begin() + c.length));
        }
    }
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    zuvi_fuzz::WriteSeedsIfAsked(*argc, *argv, &Seeds);
    return 0;
}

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
    std::memset(object, kUnwritten, static_cast<size_t>(capacity));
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
        for (int32_t i = objectLength; i < capacity; ++i) {
            if (object[i] != kUnwritten) Violation("a byte past the object written", object, i + 1);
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
