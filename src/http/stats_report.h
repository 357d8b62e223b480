#pragma once

// The self-statistics report of "/api/stats": the agent's counters, its
// connection pools and readings of its own process, in eight groups.

#include <mutex>
#include <string>

namespace agent::metrics {
struct Stats;
}  // namespace agent::metrics

namespace agent::grpc {
class GrpcCache;
}  // namespace agent::grpc

namespace agent::sys {
class SelfProcess;
}  // namespace agent::sys

namespace agent::http {

// The suffix of every statistic name.
inline constexpr char kStatSuffix[] = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

class StatsReport {
 public:
  StatsReport(const metrics::Stats& stats, const grpc::GrpcCache& transferPool, const grpc::GrpcCache& hbsPool,
              const sys::SelfProcess& self);

  // The report as JSON, built one at a time; a reading of the own process
  // that fails leaves its key out.
  std::string Build();

 private:
  const metrics::Stats& stats_;
  const grpc::GrpcCache& transferPool_;
  const grpc::GrpcCache& hbsPool_;
  const sys::SelfProcess& self_;
  std::mutex statsLocker_;
};

}  // namespace agent::http
