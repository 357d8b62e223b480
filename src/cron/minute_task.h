#pragma once

// The job that feeds the last hour of the delivery path and the host: at the
// start of every wall-clock minute it files the counters' gains, the send
// queue's length and the host's readings off the gauges into the minute
// history. It runs on the agent's timer service, so it needs no thread of its
// own.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "common/timer_service.h"
#include "metrics/gauges.h"
#include "metrics/minute_history.h"
#include "metrics/stats.h"

namespace agent::cron {

struct MinuteTaskEnv {
  Clock* clock = nullptr;
  const metrics::Stats* stats = nullptr;
  metrics::MinuteHistory* history = nullptr;
  // Where the collectors leave the host's latest readings.
  metrics::Gauges* gauges = nullptr;
  // Values waiting in the send queue.
  std::function<int64_t()> queueLen;
  // True once the job must end (looked at before every record).
  std::function<bool()> stopped;
};

// Records, at each minute's start, the minute that ended, as a job of
// `timers`, until `env.stopped`.
void AddMinuteRecords(const MinuteTaskEnv& env, TimerService& timers);

}  // namespace agent::cron
