// Sections for BuildCaPmt and what it must make of them. The builder's unit
// test runs these tables and the CA PMT fuzzer writes its seeds from them, so
// the fuzzer starts from every case the tests know.
//
// A section is given as the builder takes it: from program_number on, CRC
// included. Unless a case says otherwise it is program 18, version 3,
// PCR_PID 0x101, and ends in the reference example's CRC, true for the
// example alone: the builder never reads it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/builders.h"

namespace testkit {

// A section the builder turns into an object. `literal` spells object bytes
// out, a check on the table's own arithmetic. Every capacity from
// `refusedFrom` (default: one short) to one below the object's size must be
// refused.
struct CaPmtCase {
    std::string name;
    Bytes input;
    int32_t first;
    int32_t second;
    Bytes expected;
    std::vector<std::pair<size_t, uint8_t>> literal = {};
    std::optional<int32_t> refusedFrom = {};
};

// As a declared length: the input's size.
constexpr int32_t kWholeInput = INT32_MIN;

// A section the builder must refuse, declared `length` bytes long (the
// builder reads no further).
struct CaPmtRefusal {
    std::string name;
    Bytes input;
    int32_t length;
    int32_t first;
    int32_t second;
};

// The reference example (testkit/reference_pmt.h) through the kit's writer.
Bytes caPmtExampleSection();

// Edge cases of what is copied, in which order, and from where.
std::vector<CaPmtCase> caPmtObjectCases();
// Objects whose size matters: every capacity below it is refused.
std::vector<CaPmtCase> caPmtCapacityCases();
// Each length the builder reads, corrupted in turn, and cut sections.
std::vector<CaPmtRefusal> caPmtRefusals();

}  // namespace testkit
