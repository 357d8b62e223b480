#pragma once

#include <string>

#include "funcs/collector.h"

namespace agent::funcs {

// The 1, 5 and 15 minute load averages from /proc/loadavg.
CollectResult LoadAvgMetrics();
CollectResult LoadAvgMetricsAt(const std::string& root);

}  // namespace agent::funcs
