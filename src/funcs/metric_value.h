#pragma once

#include <string>
#include <vector>

#include "metrics/metric_value.h"

namespace agent::funcs {

// A new value of `metric` with `val` rounded to one decimal, the given type and
// the tags joined by ","; endpoint, timestamp and frequency are stamped later.
MetricValuePtr NewMetricValue(const std::string& metric, double val, const std::string& metricType,
                              const std::vector<std::string>& tags);

}  // namespace agent::funcs
