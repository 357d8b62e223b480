#pragma once

// The history task: keeps the previous readings that rate-based collectors
// compare against. Each loop runs its body first and pauses afterwards, so
// every history has its first reading at start-up; the pauses are plain
// sleeps and drift by the time the bodies take.

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "common/result.h"

namespace agent::cron {

// Bodies of the history loops; an empty body is not run. The samplers log
// their own failures (and keep their history as it was), so the loops only
// carry on.
struct HistoryBodies {
  std::function<Status()> updateCpuStat;    // CPU sampler, every second
  std::function<Status()> updateDiskStats;  // disk I/O sampler, every second, after the CPU sampler
};

// Runs `body`, then sleeps `pause()`, until `stopped` (checked before every
// pass; empty means never). The pause is asked anew at every pass, so a pause
// read from the configuration follows run-time changes.
void RunHistoryLoop(const std::function<void()>& body, const std::function<std::chrono::nanoseconds()>& pause,
                    Clock& clock, const std::function<bool()>& stopped);

// The task body started once at start-up: runs the CPU and disk history loop
// on the calling task and never returns.
void InitDataHistory(const HistoryBodies& bodies);

// The CPU and disk history loop with its clock and stop hook handed in.
void RunCpuDiskHistory(const HistoryBodies& bodies, Clock& clock, const std::function<bool()>& stopped);

}  // namespace agent::cron
