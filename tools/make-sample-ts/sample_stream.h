// The sample stream shipped with the host simulator (tools/sample/sample.ts).
#pragma once

#include <cstdint>
#include <vector>

namespace zuvi::ts {

// The shipped sample stream, byte for byte.
std::vector<uint8_t> GenerateSampleTs();

}  // namespace zuvi::ts
