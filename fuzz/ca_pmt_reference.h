// What every fuzzer that sees a CA PMT checks it against: the builder's
// contract (ci/ca_pmt_builder.h) written plainly, and a parse of an object
// back into the parts a CA PMT is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zuvi_fuzz {

using Bytes = std::vector<uint8_t>;

// The CA PMT of a section (from program_number on, CRC included) for the
// two PIDs; nullopt for a section the builder must refuse whatever the
// capacity.
std::optional<Bytes> Reference(const uint8_t* in, int32_t length, int32_t first, int32_t second);

// The object parses back as a CA PMT of stream parts of the two PIDs only;
// returns the number of stream parts, or -1 (with *why set) if it does not.
int32_t ParseBack(const uint8_t* o, int32_t n, int32_t first, int32_t second, const char** why);

}  // namespace zuvi_fuzz
