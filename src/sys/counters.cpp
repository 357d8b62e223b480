#include "sys/counters.h"

#include <limits>

namespace agent::sys {

std::optional<uint64_t> CounterDelta(uint64_t newer, uint64_t older) {
  if (newer < older) return std::nullopt;
  return newer - older;
}

std::optional<uint64_t> CounterDelta(int64_t newer, int64_t older) {
  if (newer < older) return std::nullopt;
  // The true difference lies in [0, 2^64 - 1], so the difference of the two
  // values taken modulo 2^64 is exactly it.
  return static_cast<uint64_t>(newer) - static_cast<uint64_t>(older);
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

double TruncatedPercent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // 100 × (2^64 - 1) needs 71 bits.
  const unsigned __int128 percent = static_cast<unsigned __int128>(part) * 100 / whole;
  return static_cast<double>(percent);
}

}  // namespace agent::sys
