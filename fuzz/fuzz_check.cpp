/*
 * Prints the reason to standard error before aborting, since abort never returns.
 */
#include "fuzz/fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace zuvi_fuzz {

void Violation(const std::string& what) {
    std::fprintf(stderr, "zuvi fuzzer: invariant broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace zuvi_fuzz
