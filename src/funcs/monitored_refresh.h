#pragma once

// Fills the monitored lists: the processes and ports of the heartbeat
// server's monitor items and the kernel-log keyword rows of its keyword call,
// each merged with the static lists of the configuration's "monitor" section.
// Refreshed at start-up and every five minutes; a failed fetch keeps what the
// servers sent last.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "common/pooled_job.h"
#include "common/result.h"
#include "common/timer_service.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "funcs/monitored_lists.h"

namespace agent::grpc {
class HeartbeatClient;
}  // namespace agent::grpc

namespace agent::funcs {

inline constexpr std::chrono::seconds kMonitoredRefreshPeriod{300};

// The two fetches, each returning the servers' lists or the error.
struct MonitoredFetchers {
  std::function<Result<MonitoredLists>()> items;
  std::function<Result<std::vector<config::KlogConf>>()> keywords;
};

// The fetches through the heartbeat client, for the agent's configured `ip`.
MonitoredFetchers HeartbeatFetchers(grpc::HeartbeatClient& hbs, const config::Source& config);

class MonitoredRefresh {
 public:
  MonitoredRefresh(MonitoredFetchers fetch, const config::Source& config, MonitoredListsSource& lists,
                   config::KlogConfCache& klog);

  // Fetches both lists, merges them with the static ones and publishes the
  // result. Keyword rows, once there are any, mark the rows received and wake
  // whoever waits for that.
  void RefreshOnce();

  // RefreshOnce at once, then again kMonitoredRefreshPeriod after each one has
  // ended, timed by `timers` and run by `run` (the fetches are remote calls).
  void Start(TimerService& timers, const Executor& run);

 private:
  MonitoredFetchers fetch_;
  const config::Source& config_;
  MonitoredListsSource& lists_;
  config::KlogConfCache& klog_;
  // What the servers sent last; empty until their first answer.
  MonitoredLists servedLists_;
  std::vector<config::KlogConf> servedKeywords_;
};

}  // namespace agent::funcs
