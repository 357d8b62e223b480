#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "funcs/metric_value.h"

namespace agent::funcs {

// A collector's result: no list means the collector failed; an empty list
// means it had nothing to report.
using CollectResult = std::optional<std::vector<MetricValuePtr>>;

struct Collector {
  std::string name;  // qualified name used in the scheduler's log lines, e.g. "funcs.CpuMetrics"
  std::function<CollectResult()> fn;
};

// One collector group: its collectors in call order and its period in seconds.
struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;
};

}  // namespace agent::funcs
