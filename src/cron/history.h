#pragma once

// The history task: keeps the previous readings that rate-based collectors
// compare against. Each loop runs its body first and pauses afterwards, so
// every history has its first reading at start-up; the pauses are plain
// sleeps and drift by the time the bodies take. No loop has a thread of its
// own: the one-second CPU and disk loop is a job of the agent's timer
// service, where it shares its wake-up with the other one-second work; the
// others (a sampler pass may take seconds) are timed by the service and run on
// the agent's worker pool.

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "common/pooled_job.h"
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
  std::function<Status()> updateIfStats;    // network sampler, every interval.net seconds
  // Agent and updater CPU sampler, every interval.agent seconds.
  std::function<Status()> updateProcessStat;
  // Monitored processes' CPU sampler, every transfer.interval / 2 seconds.
  std::function<Status()> updateCommonProcessStat;
};

// A history loop as a job of `timers` run by `run`: `body` at once, then
// again `pause()` after each pass has ended. The pause is asked anew at every
// pass, so a pause read from the configuration follows run-time changes.
void AddHistoryLoop(TimerService& timers, const Executor& run, std::function<void()> body,
                    std::function<std::chrono::nanoseconds()> pause);

// Called once at start-up: adds the network, process and common-process
// history loops (run by `run`) and the CPU and disk history loop (on the
// timer's task) to `timers`, and returns.
void InitDataHistory(const HistoryBodies& bodies, config::Source& config, TimerService& timers, const Executor& run);

// The CPU and disk history loop as a job of `timers`: a pass at once, then one
// a second after each pass has ended.
void AddCpuDiskHistory(const HistoryBodies& bodies, TimerService& timers);

// The pause of the network history loop: interval.net seconds of the current
// record; a value of 0 or less is first replaced by 60 in the record (when it
// has an interval section).
std::chrono::nanoseconds NetHistoryPause(config::Source& config);

// The pause of the process history loop: interval.agent seconds of the
// current record; a value of 0 or less is first replaced by 10 in the record.
std::chrono::nanoseconds ProcessHistoryPause(config::Source& config);

// The pause of the common-process history loop: transfer.interval / 2 seconds
// (rounded down) of the current record, at least 1 second, so that a
// transfer.interval of 1 does not sample the monitored processes back to back
// (each is measured over a second); a transfer.interval of 0 or less is first
// replaced by 60 in the record.
std::chrono::nanoseconds CommonProcessHistoryPause(config::Source& config);

}  // namespace agent::cron
