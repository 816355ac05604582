// A fuzzer's verdict on a broken invariant: what broke, on standard error,
// then abort, which libFuzzer reports as a crash and keeps the input of.
#pragma once

#include <string>

namespace zuvi_fuzz {

[[noreturn]] void Violation(const std::string& what);

inline void Require(bool holds, const char* what) {
    if (!holds) Violation(what);
}

}  // namespace zuvi_fuzz
