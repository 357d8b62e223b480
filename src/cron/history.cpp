#include "cron/history.h"

#include <thread>

#include "common/duration.h"

namespace agent::cron {

void RunHistoryLoop(const std::function<void()>& body, const std::function<std::chrono::nanoseconds()>& pause,
                    Clock& clock, const std::function<bool()>& stopped) {
  while (!(stopped && stopped())) {
    body();
    clock.Sleep(pause());
  }
}

void RunCpuDiskHistory(const HistoryBodies& bodies, Clock& clock, const std::function<bool()>& stopped) {
  auto pass = [&bodies] {
    if (bodies.updateCpuStat) (void)bodies.updateCpuStat();
    if (bodies.updateDiskStats) (void)bodies.updateDiskStats();
  };
  RunHistoryLoop(
      pass, [] { return std::chrono::seconds(1); }, clock, stopped);
}

std::chrono::nanoseconds NetHistoryPause(config::Source& config) {
  constexpr int64_t kDefaultSeconds = 60;
  int64_t seconds = config.Get()->Interval().net;
  if (seconds <= 0) {
    config.Update([](config::GlobalConfig& c) {
      if (c.interval && c.interval->net <= 0) c.interval->net = kDefaultSeconds;
    });
    seconds = kDefaultSeconds;
  }
  return ConfiguredSeconds(seconds);
}

void RunNetHistory(const std::function<Status()>& updateIfStats, config::Source& config, Clock& clock,
                   const std::function<bool()>& stopped) {
  RunHistoryLoop([&updateIfStats] { (void)updateIfStats(); }, [&config] { return NetHistoryPause(config); }, clock,
                 stopped);
}

void InitDataHistory(const HistoryBodies& bodies, config::Source& config) {
  if (bodies.updateIfStats) {
    std::thread([body = bodies.updateIfStats, &config] {
      RunNetHistory(body, config, SystemClock(), nullptr);
    }).detach();
  }
  RunCpuDiskHistory(bodies, SystemClock(), nullptr);
}

}  // namespace agent::cron
