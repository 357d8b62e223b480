/*
 * Chains one-shot timer entries into a periodic job: each entry hands the pass to the executor and
 * ends, and the finished pass arms the next entry. The closures hold the only lasting references
 * to the job, which is freed once a pass returns none.
 */
#include "common/pooled_job.h"

#include <memory>
#include <utility>

namespace agent {
namespace {

struct PooledJob : std::enable_shared_from_this<PooledJob> {
  PooledJob(TimerService& t, Executor r, Pass p) : timers(t), run(std::move(r)), pass(std::move(p)) {}

  void arm(std::chrono::nanoseconds delay) {
    timers.Add(delay, [self = shared_from_this()]() -> std::optional<std::chrono::nanoseconds> {
      // The timer's task only hands the pass on; the pass arms the next one
      // when it has ended.
      self->run([self] {
        if (const std::optional<std::chrono::nanoseconds> next = self->pass()) {
          self->arm(*next);
        }
      });
      return std::nullopt;
    });
  }

  // Not owned: the service must outlive any pass that may still arm it.
  TimerService& timers;
  const Executor run;
  const Pass pass;
};

}  // namespace

void AddPooledJob(TimerService& timers, const Executor& run, std::chrono::nanoseconds first, Pass pass) {
  std::make_shared<PooledJob>(timers, run, std::move(pass))->arm(first);
}

std::chrono::nanoseconds UntilNextTick(std::chrono::steady_clock::time_point origin,
                                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds period) {
  if (now < origin + period) {
    return origin + period - now;
  }
  // `period` must be positive. With period 10 and `now` 25 past the origin, ticks is 2 and the
  // delay 5; exactly on a tick, at 20, it is a full 10.
  const auto ticks = (now - origin) / period;
  return origin + (ticks + 1) * period - now;
}

}  // namespace agent
