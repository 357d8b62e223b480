#pragma once

// What the local API uses from the agent. The composition root fills it when
// it starts the API; tests fill it with their own parts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace agent {
class Clock;
}  // namespace agent

namespace agent::config {
class Source;
struct LogSection;
}  // namespace agent::config

namespace agent::metrics {
struct Stats;
class Gauges;
class MinuteHistory;
}  // namespace agent::metrics

namespace agent::grpc {
class GrpcCache;
}  // namespace agent::grpc

namespace agent::funcs {
class CpuHistory;
class DiskHistory;
}  // namespace agent::funcs

namespace agent::http {

class HttpServer;
class Router;
struct Request;
struct Response;

// The delivery path's state at one moment, for the exposition.
struct DeliveryReading {
  int64_t queueLen = 0;
  int64_t blockedProducers = 0;  // collection tasks waiting for room in a full queue
  bool backoff = false;          // the primary cluster's back-off window is open
  bool backoffGray = false;      // the same for the gray cluster
  // The latest back-off window of each cluster: its start (Unix second) and
  // length in seconds, both 0 when none was opened or the last one was closed.
  int64_t backoffStart = 0;
  int64_t backoffSeconds = 0;
  int64_t backoffGrayStart = 0;
  int64_t backoffGraySeconds = 0;
};

// One collector group as the status page lists it: the name of its first
// collector (the name its cycles are recorded under) and its period.
struct CollectorGroupInfo {
  std::string name;
  int64_t interval = 0;
};

struct HttpDeps {
  config::Source& config;
  metrics::Stats& stats;
  metrics::Gauges& gauges;
  const grpc::GrpcCache& transferPool;
  const grpc::GrpcCache& hbsPool;
  const funcs::CpuHistory& cpu;
  const funcs::DiskHistory& disk;
  // Paces the CPU profile and dates the status page.
  Clock& clock;
  // Re-opens the agent log with the settings of a reloaded configuration.
  std::function<void(const config::LogSection&)> initLog;
  // The delivery path's state; empty reads as an idle path.
  std::function<DeliveryReading()> delivery;
  // Adds the push routes to a listener's router; may be empty.
  std::function<void(Router&)> registerPush;
  // The push routes' answers to a body over the size bound, by path.
  std::map<std::string, std::function<void(const Request&, Response&)>> oversize;
  // Adds the mini-host relay's listener to `server` at `port` (the one the
  // API listeners are bound to), serving the profiling routes the last
  // argument registers beside its own; a relay that cannot listen is only
  // logged. May be empty.
  std::function<void(HttpServer& server, int port, std::function<void(Router&)> profilingRoutes)> runRelay;
  // Ends the agent with the given line on the process logger; tests record it.
  std::function<void(const std::string&)> fatal;
  // The collector groups, in the order they were built.
  std::vector<CollectorGroupInfo> groups{};
  // Every server behind a short name ("transferns", "transfergray",
  // "heartbeatns") as "ip:port"; empty when the agent has no name service.
  std::function<Result<std::set<std::string>>(const std::string& shortName)> lookup{};
  // The last hour of the delivery path and the host; null shows an empty hour.
  const metrics::MinuteHistory* minutes = nullptr;
};

}  // namespace agent::http
