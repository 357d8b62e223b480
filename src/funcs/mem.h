#pragma once

#include "funcs/collector.h"
#include "sys/host_paths.h"
#include "sys/meminfo.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::funcs {

// Memory and swap use from <procfs>/meminfo: 8 values, or none when the file
// cannot be read. Its first success registers the memory gauges of `gauges`.
CollectResult MemMetrics(const sys::HostPaths& paths, metrics::Gauges& gauges);

// The 8 values of one reading, the memory gauges of `gauges` set (and
// registered on the first call).
std::vector<MetricValuePtr> MemValues(const sys::Mem& mem, metrics::Gauges& gauges);

}  // namespace agent::funcs
