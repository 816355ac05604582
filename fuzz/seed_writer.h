// Seed corpora come from the test kit, not from files kept by hand: a
// fuzzer run as `FUZZER -write_seeds=DIR` writes its seeds into DIR (made if
// missing) and exits, before libFuzzer looks at its flags.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zuvi_fuzz {

using Seed = std::pair<std::string, std::vector<uint8_t>>;

// Exits with 0 after writing when argv holds -write_seeds=DIR (1 when a
// file cannot be written); otherwise returns.
void WriteSeedsIfAsked(int argc, char** argv, std::vector<Seed> (*seeds)());

}  // namespace zuvi_fuzz
