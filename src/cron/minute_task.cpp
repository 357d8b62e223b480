/*
 * Files one record in the minute history at each wall-clock minute, from a timer job that works
 * out its delay anew after every record, so the time a record takes does not add up as drift.
 */
#include "cron/minute_task.h"

#include "metrics/host_reading.h"

namespace agent::cron {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// The next start of a wall-clock minute after `now`.
system_clock::time_point nextMinute(system_clock::time_point now) {
  const auto minutes = std::chrono::floor<std::chrono::minutes>(now);
  // Exactly 12:00:00 gives 12:01:00, so the delay is never zero and a minute's start is not
  // recorded twice in a row.
  return minutes + std::chrono::minutes(1);
}

}  // namespace

void AddMinuteRecords(const MinuteTaskEnv& env, TimerService& timers) {
  const auto untilNextMinute = [clock = env.clock]() -> std::chrono::nanoseconds {
    const auto now = clock->Now();
    return nextMinute(now) - now;
  };
  timers.Add(untilNextMinute(), [env, untilNextMinute]() -> std::optional<std::chrono::nanoseconds> {
    if (env.stopped && env.stopped()) {
      return std::nullopt;
    }
    env.history->Record(unixSeconds(env.clock->Now()), metrics::TotalsOf(*env.stats), env.queueLen(),
                        metrics::ReadHost(*env.gauges));
    return untilNextMinute();
  });
}

}  // namespace agent::cron
