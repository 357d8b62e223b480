#pragma once

// The two tasks that keep the heartbeat servers informed about this agent: a
// numbered alive signal at a fixed pause, for ever, and one version report,
// retried every second until it succeeds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/pooled_job.h"
#include "common/result.h"
#include "common/timer_service.h"
#include "config/config.h"
#include "grpc/heartbeat_calls.h"
#include "proto/orvane3.pb.h"

namespace agent::cron {

// The version reported to the heartbeat servers (the text "-v" prints).
inline constexpr char kAgentVersion[] = "2.4.2";

// About one year of signals at the default pause; the count restarts after it.
inline constexpr int64_t kAliveCountLimit = 518399;

// Pause between alive signals when "heartbeat"."alive_interval" is 0 or less.
inline constexpr int64_t kDefaultAliveIntervalSeconds = 60;

using AliveSender = std::function<Result<orvane3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;
using VersionReporter = std::function<Status(const std::string& ip, const std::string& version)>;

// The alive signals of one task: the pause, read once from
// heartbeat.alive_interval (60 seconds when 0 or less), and the numbered
// signal sent after each pause, its answer or failure logged.
class AliveSignals {
 public:
  AliveSignals(const config::Source& config, AliveSender send);
  std::chrono::seconds Pause() const { return pause_; }
  // The next count (1 again after kAliveCountLimit + 1), sent for the current ip.
  void SendOne();

 private:
  const config::Source& config_;
  const AliveSender send_;
  const std::chrono::seconds pause_;
  int64_t aliveCount_ = 0;
};

// The two tasks of start-up, on the agent's timer and worker pool (the calls
// block up to their time-out, so they run through `run`, never on the
// timer's task): alive signals for ever, the first one pause after the start
// and each later one a pause after the previous call ended; version reports
// on a one-second timer that keeps its phase (first tick one second after
// the start, ticks a slow report missed dropped), until the first success.
void AddAliveSignals(const config::Source& config, AliveSender send, TimerService& timers, const Executor& run);
void AddVersionReport(const config::Source& config, VersionReporter report, Clock& clock, TimerService& timers,
                      const Executor& run);

// The same through the heartbeat client.
void UpdateHeartbeatAlive(const config::Source& config, grpc::HeartbeatClient& hbs, TimerService& timers,
                          const Executor& run);
void ReportVersion(const config::Source& config, grpc::HeartbeatClient& hbs, Clock& clock, TimerService& timers,
                   const Executor& run);

}  // namespace agent::cron
