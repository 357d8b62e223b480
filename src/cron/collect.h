#pragma once

// The collection scheduler: each collector group's collectors run on a fixed
// period, their values stamped and put on the send queue. The ticks of every
// group live on the agent's timer service and the cycles run on its worker
// pool, so groups need no thread each: cycles of different groups run at the
// same time on workers of their own, and a collector that does not return
// holds its own group's worker and stops no other group.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "common/pooled_job.h"
#include "common/timer_service.h"
#include "config/config.h"
#include "funcs/collector.h"
#include "metrics/stats.h"

namespace agent::cron {

// What one group's loop depends on; tests hand in their own.
struct CollectEnv {
  Clock* clock = nullptr;
  // The agent's ip, stamped on every value, and whether transfer is enabled.
  const config::Source* config = nullptr;
  // BuiltInProcesNum, BuiltInCurrentLatency (milliseconds from the tick to
  // the end of the last collector of a cycle, of any group), BuiltInMaxLatency,
  // LastUploadTime (Unix second of the last cycle that queued values) and the
  // group's latest cycle (stamp, value count, duration) in GroupLatency.
  metrics::Stats* stats = nullptr;
  // A whole number drawn uniformly from 0 to n - 1 (n > 0): the start offset.
  std::function<int64_t(int64_t n)> randInt;
  // Puts a cycle's stamped values on the send queue, in order, waiting while
  // it is full.
  std::function<void(std::vector<MetricValuePtr>)> put;
  // The ticks: one job per group.
  TimerService* timers = nullptr;
  // Runs the cycles off the timer's task.
  Executor run;
  // Checked at every tick and after every cycle; a group that sees it true
  // ends. Production groups have none and run until the process ends.
  std::function<bool()> stopped;
};

// The start offset of the running agent: uniform over [0, n).
int64_t RandomOffset(int64_t n);

// Schedules one group on env.timers: its first tick comes a random offset of
// 0 to sec - 1 seconds plus one period from now, later ones every sec seconds
// in that phase. At a tick with no cycle of the group under way, a cycle goes
// to env.run; a cycle that overran the period is followed at once by one more
// (the one waiting tick), and ticks missed meanwhile are dropped, so a late
// wake-up (a stopped process) serves the newest tick due. A cycle whose tick
// falls in the wall second of the cycle before it is dropped, so no two
// cycles stamp the same second. A non-positive sec cannot pace a timer: the
// group is logged once as not started.
void ScheduleGroup(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env);

// One cycle at the tick: runs the collectors in order, updates the statistics
// and queues the stamped values.
void RunCycle(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env);

// Called once by start-up: unless transfer.enabled is false, waits one second
// and schedules every group of `groups`, in order, then returns.
void Collect(const std::vector<funcs::FuncsAndInterval>& groups, const CollectEnv& env);

}  // namespace agent::cron
