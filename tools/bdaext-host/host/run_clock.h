// The host's clock, and the spans between two of its readings as the
// timeline shows them.
#pragma once

#include <chrono>
#include <cstdint>

namespace zuvi::host {

using Clock = std::chrono::steady_clock;

inline int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline int64_t UsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace zuvi::host
