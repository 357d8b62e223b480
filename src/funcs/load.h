#pragma once

#include "funcs/collector.h"
#include "sys/host_paths.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// The 1, 5 and 15 minute load averages from <procfs>/loadavg, also set on the
// load gauges.
CollectResult LoadAvgMetrics(const sys::HostPaths& paths, metrics::Gauges& gauges);

}  // namespace agent::funcs
