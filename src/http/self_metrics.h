#pragma once

// "/api/metrics": the gauges' registry and the agent's own statistics in the
// Prometheus text exposition format, so an operator can alert on an agent
// that loses data.

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "http/deps.h"

namespace agent::metrics {
struct Stats;
}  // namespace agent::metrics

namespace agent::http {

inline constexpr char kExpositionType[] = "text/plain; version=0.0.4";

// The spill files waiting in one directory.
struct SpillBacklog {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Regular files of `dir` and their sizes; a directory that cannot be read
// (not created yet) holds none.
SpillBacklog ReadSpillBacklog(const std::string& dir);

// What the exposition reads besides the counters, at the moment of a request.
struct AgentReadings {
  DeliveryReading delivery;
  SpillBacklog primary;
  SpillBacklog gray;
  bool hasGray = false;  // a gray cluster is configured
};

// The agent's statistics as counters ("agent_..._total") and gauges.
std::vector<prometheus::MetricFamily> AgentFamilies(const metrics::Stats& stats, const AgentReadings& readings);

// The registry's families followed by the agent's, as exposition text. A
// family registered without help text gets its name in words as help.
std::string Exposition(prometheus::Registry& registry, const metrics::Stats& stats, const AgentReadings& readings);

}  // namespace agent::http
