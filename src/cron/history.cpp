#include "cron/history.h"

#include <algorithm>
#include <thread>

#include "common/duration.h"
#include "common/thread_name.h"

namespace agent::cron {

void RunHistoryLoop(const std::function<void()>& body, const std::function<std::chrono::nanoseconds()>& pause,
                    Clock& clock, const std::function<bool()>& stopped) {
  while (!(stopped && stopped())) {
    body();
    clock.Sleep(pause());
  }
}

void AddCpuDiskHistory(const HistoryBodies& bodies, TimerService& timers) {
  timers.Add(std::chrono::nanoseconds(0),
             [cpu = bodies.updateCpuStat, disk = bodies.updateDiskStats]() -> std::optional<std::chrono::nanoseconds> {
               if (cpu) (void)cpu();
               if (disk) (void)disk();
               return std::chrono::seconds(1);
             });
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

std::chrono::nanoseconds ProcessHistoryPause(config::Source& config) {
  constexpr int64_t kDefaultSeconds = 10;
  int64_t seconds = config.Get()->Interval().agent;
  if (seconds <= 0) {
    config.Update([](config::GlobalConfig& c) {
      if (c.interval && c.interval->agent <= 0) c.interval->agent = kDefaultSeconds;
    });
    seconds = kDefaultSeconds;
  }
  return ConfiguredSeconds(seconds);
}

std::chrono::nanoseconds CommonProcessHistoryPause(config::Source& config) {
  constexpr int64_t kDefaultSeconds = 60;
  int64_t seconds = config.Get()->Transfer().interval;
  if (seconds <= 0) {
    config.Update([](config::GlobalConfig& c) {
      if (c.transfer && c.transfer->interval <= 0) c.transfer->interval = kDefaultSeconds;
    });
    seconds = kDefaultSeconds;
  }
  return ConfiguredSeconds(std::max<int64_t>(seconds / 2, 1));
}

void InitDataHistory(const HistoryBodies& bodies, config::Source& config, TimerService& timers) {
  if (bodies.updateIfStats) {
    std::thread([body = bodies.updateIfStats, &config] {
      NameThisThread("history-net");
      RunNetHistory(body, config, SystemClock(), nullptr);
    }).detach();
  }
  if (bodies.updateProcessStat) {
    std::thread([body = bodies.updateProcessStat, &config] {
      NameThisThread("history-agent");
      RunHistoryLoop([&body] { (void)body(); }, [&config] { return ProcessHistoryPause(config); }, SystemClock(),
                     nullptr);
    }).detach();
  }
  if (bodies.updateCommonProcessStat) {
    std::thread([body = bodies.updateCommonProcessStat, &config] {
      NameThisThread("history-procs");
      RunHistoryLoop([&body] { (void)body(); }, [&config] { return CommonProcessHistoryPause(config); }, SystemClock(),
                     nullptr);
    }).detach();
  }
  AddCpuDiskHistory(bodies, timers);
}

}  // namespace agent::cron
