#pragma once

// Every metric name the code defines: the catalogue, the two catalogue entries
// the overview leaves out, and the collectors' own names.

#include <set>
#include <string>

#include "define/metrics.h"
#include "define/names.h"

namespace agent::testing {

inline std::set<std::string> NamedMetrics() {
  std::set<std::string> names(define::CollectorNames.begin(), define::CollectorNames.end());
  for (const auto& [category, entries] : define::MetricOverview()) {
    for (const define::Metric& entry : entries) names.insert(entry.Name);
  }
  names.insert(define::ProcTotalCount.Name);
  names.insert(define::ProcCountUsedPercent.Name);
  return names;
}

}  // namespace agent::testing
