#pragma once

// Every collector of the registry run once on the fixture host
// "host-typical", primed so that each has something to report: two CPU, disk
// and network samples, two monitored processes (one present, one absent),
// one port and one kernel-log keyword. The commands some collectors run (top,
// ss) run on the real machine.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "funcs/collector.h"
#include "funcs/mappers.h"

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::testing {

struct CollectorRun {
  std::string collector;  // e.g. "funcs.CpuMetrics"
  funcs::IntervalKey interval;
  funcs::CollectResult values;
};

// The collectors in registry order, each with what its one call returned; an
// error when the samplers could not be primed on the fixture tree. The
// collectors set their Prometheus gauges in `gauges`.
Result<std::vector<CollectorRun>> RunRegistryOnFixtureHost(metrics::Gauges& gauges);

// The configuration key that sets the interval, e.g. "interval.cpu".
std::string_view IntervalSetting(funcs::IntervalKey key);

}  // namespace agent::testing
