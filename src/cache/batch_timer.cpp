#include "cache/batch_timer.h"

#include "common/duration.h"
#include "log/log.h"

namespace agent::cache {

std::chrono::steady_clock::time_point NextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds period) {
  if (now < due) {
    return due;
  }
  return due + ((now - due) / period + 1) * period;
}

std::chrono::seconds PackagePeriod(int64_t interval) {
  return ConfiguredSeconds(interval > 0 ? interval : kDefaultPackageFrequency);
}

BatchTimer::BatchTimer(const DeliveryEnv& env, ReceiveData& queue, Flusher& flusher)
    : env_(env), queue_(queue), flusher_(flusher) {}

void BatchTimer::Tick() {
  if (queue_.ItemsLen() > 0) {
    flusher_.sendData();
  }
}

void BatchTimer::Run(int64_t interval) {
  const std::chrono::seconds period = PackagePeriod(interval);
  if (interval <= 0) {
    log::WARNF(
        "[cache][PackageDataTimer] package.frequency is %lld, not a positive number of seconds: "
        "flushing every %lld seconds\n",
        static_cast<long long>(interval), static_cast<long long>(period.count()));
  }
  auto due = env_.clock->Monotonic() + period;
  for (;;) {
    auto now = env_.clock->Monotonic();
    if (now < due) {
      if (!env_.pauser->Pause(due - now)) {
        return;
      }
      continue;
    }
    if (env_.pauser->Stopping()) {
      return;
    }
    // One tick is handled however many fell during a long flush; the next one
    // keeps the original phase.
    due = NextTickAfter(due, now, period);
    Tick();
  }
}

}  // namespace agent::cache
