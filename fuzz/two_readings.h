#pragma once

// The two-reading form of the /proc parsers' fuzz targets: one input holds
// two readings of the same file, separated by the first NUL byte, and the
// collector computes its rates from the pair in both orders, so that every
// counter also goes backwards once. Without a NUL both readings are the whole
// input: a pair in which nothing moved.

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "funcs/metric_value.h"
#include "proto/orvane3.pb.h"

namespace agent::fuzz {

inline std::pair<std::string_view, std::string_view> SplitReadings(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, input};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// A value that is not a finite number (a 0/0 or x/0 that got through) is a
// finding like a crash.
inline void RequireFinite(const std::vector<MetricValuePtr>& values) {
  for (const MetricValuePtr& value : values) {
    if (!std::isfinite(value->value())) __builtin_trap();
  }
}

}  // namespace agent::fuzz
