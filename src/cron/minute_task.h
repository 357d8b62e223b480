#pragma once

// The task that feeds the last hour of the delivery path: at the start of
// every wall-clock minute it files the counters' gains and the send queue's
// length into the minute history.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "metrics/minute_history.h"
#include "metrics/stats.h"

namespace agent::cron {

struct MinuteTaskEnv {
  Clock* clock = nullptr;
  const metrics::Stats* stats = nullptr;
  metrics::MinuteHistory* history = nullptr;
  // Values waiting in the send queue.
  std::function<int64_t()> queueLen;
  // Waits the duration, woken early by a stop; false when the task must end.
  std::function<bool(std::chrono::nanoseconds)> pause;
};

// Waits for each minute's start and records the minute that ended, until the
// pause reports a stop.
void RecordMinutes(const MinuteTaskEnv& env);

}  // namespace agent::cron
