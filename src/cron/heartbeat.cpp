#include "cron/heartbeat.h"

#include <chrono>

#include "common/duration.h"
#include "grpc/heartbeat_calls.h"
#include "log/log.h"

namespace agent::cron {
namespace {

bool stopped(const std::function<bool()>& stop) { return stop && stop(); }

}  // namespace

void RunAliveSignals(const config::Source& config, Clock& clock, const AliveSender& send,
                     const std::function<bool()>& stop) {
  // Read once: a reload does not change the pace of a running task.
  const int64_t configured = config.Get()->Heartbeat().alive_interval;
  const std::chrono::seconds pause = ConfiguredSeconds(configured > 0 ? configured : kDefaultAliveIntervalSeconds);
  const auto pauseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();

  int64_t aliveCount = 0;
  while (!stopped(stop)) {
    if (aliveCount > kAliveCountLimit) {
      log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    clock.Sleep(pause);
    ++aliveCount;
    auto rsp = send(aliveCount, config.Get()->ip);
    if (!rsp) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %lld: %s",
                  static_cast<long long>(aliveCount), rsp.error().message.c_str());
      continue;
    }
    log::INFOF("[cron][UpdateHeartbeatAlive] Count %lld alive signal got response, timestamp: %lld, duration:%lld\n",
               static_cast<long long>(rsp.value().count()), static_cast<long long>(rsp.value().timestamp()),
               static_cast<long long>(pauseNs));
  }
}

void RunVersionReport(const config::Source& config, Clock& clock, const VersionReporter& report,
                      const std::function<bool()>& stop) {
  // A periodic timer: keeps its phase and drops the ticks a slow report missed.
  constexpr std::chrono::seconds kPeriod{1};
  auto next = clock.Monotonic() + kPeriod;
  while (!stopped(stop)) {
    const auto now = clock.Monotonic();
    if (next > now) {
      clock.Sleep(next - now);
    }
    if (report(config.Get()->ip, kAgentVersion)) {
      return;
    }
    const auto after = clock.Monotonic();
    do {
      next += kPeriod;
    } while (next <= after);
  }
}

void UpdateHeartbeatAlive(const config::Source& config, grpc::HeartbeatClient& hbs) {
  RunAliveSignals(config, SystemClock(),
                  [&hbs](int64_t count, const std::string& ip) { return hbs.MineHeartbeatAlive(count, ip); }, {});
}

void ReportVersion(const config::Source& config, grpc::HeartbeatClient& hbs) {
  RunVersionReport(config, SystemClock(),
                   [&hbs](const std::string& ip, const std::string& version) { return hbs.ReportVersion(ip, version); },
                   {});
}

}  // namespace agent::cron
