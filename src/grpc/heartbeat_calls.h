#pragma once

// The agent's calls to the heartbeat servers. Each checks a connection out of
// the heartbeat pool (the server the hash ring assigns to the agent), makes one
// call with the "heartbeat"."timeout" deadline, gives the connection back and
// returns the answer unchanged. None retries; the callers decide.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "proto/orvane3.pb.h"

namespace agent::metrics {
class Gauges;
struct Stats;
}  // namespace agent::metrics

namespace agent::grpc {

class GrpcCache;

class HeartbeatClient {
 public:
  // What every call uses: the heartbeat pool, the configuration (for the
  // deadline) and where new connections are counted.
  struct Deps {
    GrpcCache& pool;
    const config::Source& config;
    metrics::Stats& stats;
    metrics::Gauges& gauges;
  };
  explicit HeartbeatClient(Deps deps) : deps_(deps) {}

  // Signals that `ip` is alive with the caller's running count.
  Result<orvane3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);

  // Reports the version `ip` runs.
  Status ReportVersion(const std::string& ip, const std::string& version);

  // Asks for the monitoring items of `ip`.
  Result<orvane3::MonitorItemsResponse> MinePlugins(const std::string& ip);

  // Asks for the kernel-log keywords of `ip`.
  Result<orvane3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

 private:
  const Deps deps_;
};

// The keyword rows of a response without their modification times, for log lines.
struct klogResponse {
  std::vector<config::KlogConf> Items;
  std::string SessionId;
};
klogResponse formatKlogResponse(const orvane3::KernelLogConfResponse& rsp);

// JSON forms used in the log lines; every key is always present.
std::string klogResponseJson(const klogResponse& rsp);
std::string formatAgentAliveResponse(const orvane3::HeartbeatAliveResponse& rsp);

}  // namespace agent::grpc
