#pragma once

// Durations read from the configuration, in whole seconds, made safe to use
// with the nanosecond clocks.

#include <chrono>
#include <cstdint>

namespace agent {

// The longest duration a configured value stands for: 100 years. It is far
// beyond any retention, interval or time-out an operator means, so a larger
// value keeps its sense ("practically never"), and in nanoseconds (about
// 3.2e18) it still fits in 64 bits when added to a clock reading up to about
// the year 2160 (the nanosecond clocks end after 292 years).
inline constexpr std::chrono::seconds kMaxConfiguredSeconds{int64_t{100} * 365 * 24 * 60 * 60};

// `seconds` as a duration, at most kMaxConfiguredSeconds. Zero and negative
// values come back unchanged: each caller decides what a non-positive value
// means, and should do so before converting to a finer unit.
std::chrono::seconds ConfiguredSeconds(int64_t seconds);

}  // namespace agent
