#pragma once

// Arithmetic on the kernel's cumulative counters. A rate comes from two
// readings of a counter; when the counter went backwards between them (it
// was reset because its device was re-created, or it wrapped around) the pair
// tells nothing about the period, so the collectors leave every value computed
// from it out of that sample instead of sending a negative or absurd rate.

#include <cstdint>
#include <optional>

namespace agent::sys {

// How much the counter grew from `older` to `newer`; none when it went
// backwards.
std::optional<uint64_t> CounterDelta(uint64_t newer, uint64_t older);
// The same for a counter read as a signed number; the growth of any pair of
// 64-bit values fits the unsigned result.
std::optional<uint64_t> CounterDelta(int64_t newer, int64_t older);

// a + b and a × b, the largest value when the result does not fit: a sum of
// counters near the top of the range stays at the top instead of wrapping
// around to a small number.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);
uint64_t SaturatingMul(uint64_t a, uint64_t b);

// part × 100 / whole in integer arithmetic, truncated, without overflow for
// any part; 0 for a whole of 0.
double TruncatedPercent(uint64_t part, uint64_t whole);

}  // namespace agent::sys
