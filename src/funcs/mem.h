#pragma once

#include <string>

#include "funcs/collector.h"

namespace agent::funcs {

// Memory and swap use from /proc/meminfo: 8 values, or none when the file
// cannot be read. Its first success registers the memory gauges.
CollectResult MemMetrics();
CollectResult MemMetricsAt(const std::string& root);

}  // namespace agent::funcs
