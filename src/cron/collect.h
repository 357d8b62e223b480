#pragma once

// The collection scheduler: one task per collector group, running the group's
// collectors on a fixed period, stamping their values and putting them on the
// send queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"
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
  // Checked before every wait; a loop that sees it true returns. Production
  // loops have none and run until the process ends.
  std::function<bool()> stopped;
};

// The start offset of the running agent: uniform over [0, n).
int64_t RandomOffset(int64_t n);

// The loop of one group: waits a random offset of 0 to sec - 1 seconds, then
// runs a cycle at every tick of a sec-second timer that keeps its phase; a
// cycle that overruns is followed at once by one more, later ticks that fell
// due meanwhile are dropped. A late wake-up (a stopped process) serves the
// newest tick due; a tick in the wall second of the cycle before it is
// dropped, so no two cycles stamp the same second. A non-positive sec cannot pace a timer: the group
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
