/*
 * Builds two repeating jobs for the worker pool: numbered alive signals that go on without end,
 * and a version report that ends its job by returning no delay once it succeeds. The jobs take
 * their remote calls as functions, and the last two functions here supply them from a heartbeat
 * client. Config, client and clock are held by reference, so they must outlive the jobs.
 */
#include "cron/heartbeat.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/duration.h"
#include "grpc/heartbeat_calls.h"
#include "log/log.h"

namespace agent::cron {
AliveSignals::AliveSignals(const config::Source& config, AliveSender send)
    // Read once: a reload does not change the pace of a running task.
    : config_(config),
      send_(std::move(send)),
      pause_(ConfiguredSeconds(config.Get()->Heartbeat().alive_interval > 0 ? config.Get()->Heartbeat().alive_interval
                                                                             : kDefaultAliveIntervalSeconds)) {}

void AliveSignals::SendOne() {
  // A count of 518399 still passes and goes out as 518400; the following call resets to 0 and
  // sends 1.
  if (aliveCount_ > kAliveCountLimit) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    aliveCount_ = 0;
  }
  // Advanced before the call and not taken back on failure, so a failed signal uses up its number.
  ++aliveCount_;
  auto rsp = send_(aliveCount_, config_.Get()->ip);
  if (!rsp) {
    log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %lld: %s",
                static_cast<long long>(aliveCount_), rsp.error().message.c_str());
    return;
  }
  const auto pauseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(pause_).count();
  log::INFOF("[cron][UpdateHeartbeatAlive] Count %lld alive signal got response, timestamp: %lld, duration:%lld\n",
             static_cast<long long>(rsp.value().count()), static_cast<long long>(rsp.value().timestamp()),
             static_cast<long long>(pauseNs));
}

void AddAliveSignals(const config::Source& config, AliveSender send, TimerService& timers, const Executor& run) {
  auto signals = std::make_shared<AliveSignals>(config, std::move(send));
  // The shared pointer keeps the counter alive between runs. It has no lock: the next run is timed
  // only after this one has returned its pause.
  AddPooledJob(timers, run, signals->Pause(), [signals]() -> std::optional<std::chrono::nanoseconds> {
    signals->SendOne();
    return signals->Pause();
  });
}

void AddVersionReport(const config::Source& config, VersionReporter report, Clock& clock, TimerService& timers,
                      const Executor& run) {
  // A periodic timer: keeps its phase and drops the ticks a slow report missed.
  static constexpr std::chrono::seconds kPeriod{1};
  const auto origin = clock.Monotonic();
  AddPooledJob(timers, run, kPeriod,
               [&config, report = std::move(report), &clock, origin]() -> std::optional<std::chrono::nanoseconds> {
                 if (report(config.Get()->ip, kAgentVersion)) {
                   return std::nullopt;
                 }
                 // Measured from origin, not from now: a report begun at second 1 that takes 2.5
                 // seconds is followed by one at second 4, not 4.5.
                 return UntilNextTick(origin, clock.Monotonic(), kPeriod);
               });
}

void UpdateHeartbeatAlive(const config::Source& config, grpc::HeartbeatClient& hbs, TimerService& timers,
                          const Executor& run) {
  AddAliveSignals(
      config, [&hbs](int64_t count, const std::string& ip) { return hbs.MineHeartbeatAlive(count, ip); }, timers, run);
}

void ReportVersion(const config::Source& config, grpc::HeartbeatClient& hbs, Clock& clock, TimerService& timers,
                   const Executor& run) {
  AddVersionReport(
      config, [&hbs](const std::string& ip, const std::string& version) { return hbs.ReportVersion(ip, version); },
      clock, timers, run);
}

}  // namespace agent::cron
