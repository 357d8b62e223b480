#pragma once

// What the delivery path takes from outside: the transfer calls, the
// configuration, the statistics, the clock, the random pauses. Handed in so that tests drive the
// whole path with fake senders, a fake clock and pauses that take no time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "cache/pauser.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/pooled_job.h"
#include "common/timer_service.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "metrics/stats.h"

namespace agent::cache {

using Batch = std::vector<MetricValuePtr>;

// Sends a batch to the primary cluster; `attempt` is the caller's attempt index.
using PrimarySender = std::function<Status(const Batch& values, int attempt)>;
// Sends a batch to the gray cluster.
using GraySender = std::function<Status(const Batch& values)>;

struct DeliveryEnv {
  PrimarySender update;
  GraySender updateGray;
  // Read at every use, so a reload reaches the delivery path.
  const config::Source* config = nullptr;
  // Retries, undecodable spill lines and lost values are counted here.
  metrics::Stats* stats = nullptr;
  Clock* clock = nullptr;
  // A number drawn from [0, n).
  std::function<int(int)> randInt;
  Pauser* pauser = nullptr;
  // Cuts short the transfer calls in flight at a stop (may be empty).
  std::function<void()> cancelCalls;
  // Paces the resenders' looks at their directories and the batch timer's
  // ticks (needed by Delivery::FillPointTimmer and PackageDataTimer only).
  TimerService* timers = nullptr;
  // Runs the batch timer's flushes off the timer's task: a flush holds the
  // send queue's lock through its retries and pauses.
  Executor run;

  int64_t NowSeconds() const;
  // Pauses `seconds` (or milliseconds); false when the agent is stopping.
  bool PauseSeconds(int64_t seconds) const;
  bool PauseMillis(int64_t millis) const;

  // The shape of every delivery: up to three calls of `send(attempt)`; before
  // the second and the third, `retries` is raised and a random pause of up to
  // 4, then 29 seconds taken. `onFailure(attempt)` hears of each failed call.
  enum class Outcome { kDelivered, kFailed, kStopped };
  Outcome ThreeAttempts(std::atomic<int64_t>& retries, const std::function<Status(int attempt)>& send,
                        const std::function<void(int attempt)>& onFailure) const;
};

}  // namespace agent::cache
