// The CA PMT builder: one PMT section, from program_number on, and two
// elementary PIDs in; the body of the EN 50221 ca_pmt APDU out
// (ca_pmt_list_management first, no APDU tag, no length field). Free of any
// instance state, so the instance, its tests, the fuzzer and the benchmarks
// all call the same code.
//
// Bad input: the builder returns false with *objectLength 0, and the caller
// drops the object, when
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
// Nothing is ever read past section[length - 5] (the CRC is not touched).
// On true, only the object's own *objectLength bytes are written; on false,
// the bytes of object[] below objectCapacity are unspecified, and none at or
// past it is written. The descriptor loops of streams that are not taken
// are not read, so not checked either. *objectLength is 0 on false and the
// object's size on true (unless objectLength itself is null).
#pragma once

#include <cstdint>

// The instance's CA PMT buffer, and the capacity a caller gives by default.
constexpr int32_t kCaPmtBufferSize = 20000;

bool BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid, int32_t secondPid,
                uint8_t* object, int32_t* objectLength, int32_t objectCapacity = kCaPmtBufferSize);
