#pragma once

// The collection scheduler: one task per collector group, running the group's
// collectors on a fixed period, stamping their values and putting them on the
// send queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "funcs/collector.h"

namespace agent::cron {

// Self-statistics of the scheduler, read by the statistics report.
// Milliseconds the latest cycle (of any group) took from its tick to the end of its last collector.
extern std::atomic<int64_t> BuiltInCurrentLatency;
// The largest BuiltInCurrentLatency since start.
extern std::atomic<int64_t> BuiltInMaxLatency;
// Values produced by all groups since start.
extern std::atomic<int64_t> BuiltInProcesNum;
// Unix seconds at which the last cycle with values finished queueing them; 0 before.
extern std::atomic<int64_t> LastUploadTime;

// What one group's loop depends on; tests hand in their own.
struct CollectEnv {
  Clock* clock = nullptr;
  // A whole number drawn uniformly from 0 to n - 1 (n > 0): the start offset.
  std::function<int64_t(int64_t n)> randInt;
  // Puts one stamped value on the send queue, waiting while it is full.
  std::function<void(MetricValuePtr)> put;
  // Checked before every wait; a loop that sees it true returns. Production
  // loops have none and run until the process ends.
  std::function<bool()> stopped;
};

// The environment of the running agent: the system clock, a random offset,
// the process-wide send queue, no stop.
CollectEnv DefaultCollectEnv();

// The loop of one group: waits a random offset of 0 to sec - 1 seconds, then
// runs a cycle at every tick of a sec-second timer that keeps its phase; a
// cycle that overruns is followed at once by one more, later ticks that fell
// due meanwhile are dropped. A non-positive sec cannot pace a timer: the group
// is logged once as not started and the call returns.
void collect(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env);

// One cycle at the tick: runs the collectors in order, updates the statistics
// and queues the stamped values.
void RunCycle(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env);

// Called once by start-up: unless transfer.enabled is false, waits one second
// and starts one detached collect task per group of `groups`, in order, then
// returns.
void Collect(const std::vector<funcs::FuncsAndInterval>& groups, const CollectEnv& env);

}  // namespace agent::cron
