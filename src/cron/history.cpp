/*
 * Runs the samplers as repeating jobs, each pass ending with the delay to the next. The network
 * and process loops go through the worker pool and ask a pause function that reads the
 * configuration afresh; CPU and disk share one job directly on the timer. A pause function that
 * finds a non-positive interval writes its default into the record and uses that default at once.
 */
#include "cron/history.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/duration.h"

namespace agent::cron {

void AddHistoryLoop(TimerService& timers, const Executor& run, std::function<void()> body,
                    std::function<std::chrono::nanoseconds()> pause) {
  AddPooledJob(timers, run, std::chrono::nanoseconds(0),
               [body = std::move(body), pause = std::move(pause)]() -> std::optional<std::chrono::nanoseconds> {
                 body();
                 return pause();
               });
}

void AddCpuDiskHistory(const HistoryBodies& bodies, TimerService& timers) {
  timers.Add(std::chrono::nanoseconds(0),
             [cpu = bodies.updateCpuStat, disk = bodies.updateDiskStats]() -> std::optional<std::chrono::nanoseconds> {
               // CPU and disk run in this order on the timer's own task, so a slow sampler here
               // would delay the other timer jobs.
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
      // Without an interval section nothing is stored, yet the default still applies, and the next
      // pass comes through here again.
      if (c.interval && c.interval->net <= 0) c.interval->net = kDefaultSeconds;
    });
    seconds = kDefaultSeconds;
  }
  return ConfiguredSeconds(seconds);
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
  // 60 gives 30 and 5 gives 2; 1 would give 0 and is raised to 1.
  return ConfiguredSeconds(std::max<int64_t>(seconds / 2, 1));
}

void InitDataHistory(const HistoryBodies& bodies, config::Source& config, TimerService& timers, const Executor& run) {
  // Checked before wrapping, because the lambda around an empty function would look callable and
  // throw when run.
  if (bodies.updateIfStats) {
    AddHistoryLoop(
        timers, run, [body = bodies.updateIfStats] { (void)body(); }, [&config] { return NetHistoryPause(config); });
  }
  if (bodies.updateProcessStat) {
    AddHistoryLoop(
        timers, run, [body = bodies.updateProcessStat] { (void)body(); },
        [&config] { return ProcessHistoryPause(config); });
  }
  if (bodies.updateCommonProcessStat) {
    AddHistoryLoop(
        timers, run, [body = bodies.updateCommonProcessStat] { (void)body(); },
        [&config] { return CommonProcessHistoryPause(config); });
  }
  AddCpuDiskHistory(bodies, timers);
}

}  // namespace agent::cron
