#pragma once

// The history task: keeps the previous readings that rate-based collectors
// compare against. Each loop runs its body first and pauses afterwards, so
// every history has its first reading at start-up; the pauses are plain
// sleeps and drift by the time the bodies take. The one-second CPU and disk
// loop is a job of the agent's timer service, where it shares its wake-up
// with the other one-second work.

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "common/result.h"
#include "common/timer_service.h"
#include "config/config.h"

namespace agent::cron {

// Bodies of the history loops; an empty body is not run. The samplers log
// their own failures (and keep their history as it was), so the loops only
// carry on.
struct HistoryBodies {
  std::function<Status()> updateCpuStat;    // CPU sampler, every second
  std::function<Status()> updateDiskStats;  // disk I/O sampler, every second, after the CPU sampler
  std::function<Status()> updateIfStats;    // network sampler, every interval.net seconds, on a task of its own
  // Agent and updater CPU sampler, every interval.agent seconds, on a task of its own.
  std::function<Status()> updateProcessStat;
  // Monitored processes' CPU sampler, every transfer.interval / 2 seconds, on a task of its own.
  std::function<Status()> updateCommonProcessStat;
};

// Runs `body`, then sleeps `pause()`, until `stopped` (checked before every
// pass; empty means never). The pause is asked anew at every pass, so a pause
// read from the configuration follows run-time changes.
void RunHistoryLoop(const std::function<void()>& body, const std::function<std::chrono::nanoseconds()>& pause,
                    Clock& clock, const std::function<bool()>& stopped);

// Called once at start-up: starts the network, process and common-process
// history loops on tasks of their own and the CPU and disk history loop on
// `timers`, and returns.
void InitDataHistory(const HistoryBodies& bodies, config::Source& config, TimerService& timers);

// The CPU and disk history loop as a job of `timers`: a pass at once, then one
// a second after each pass has ended.
void AddCpuDiskHistory(const HistoryBodies& bodies, TimerService& timers);

// The pause of the network history loop: interval.net seconds of the current
// record; a value of 0 or less is first replaced by 60 in the record (when it
// has an interval section).
std::chrono::nanoseconds NetHistoryPause(config::Source& config);

// The network history loop: `updateIfStats`, then NetHistoryPause.
void RunNetHistory(const std::function<Status()>& updateIfStats, config::Source& config, Clock& clock,
                   const std::function<bool()>& stopped);

// The pause of the process history loop: interval.agent seconds of the
// current record; a value of 0 or less is first replaced by 10 in the record.
std::chrono::nanoseconds ProcessHistoryPause(config::Source& config);

// The pause of the common-process history loop: transfer.interval / 2 seconds
// (rounded down) of the current record, at least 1 second, so that a
// transfer.interval of 1 does not run "ps aux" back to back; a
// transfer.interval of 0 or less is first replaced by 60 in the record.
std::chrono::nanoseconds CommonProcessHistoryPause(config::Source& config);

}  // namespace agent::cron
