/*
 * Turns timer ticks into flushes, with at most one flush loop running for them at a time. The job
 * added by Start calls onTick, which hands flushes() to env_.run; that loop calls Tick until no
 * tick is waiting or the agent stops. mu_ is not held during Tick, so a tick can be noted while a
 * flush runs.
 */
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
  // With due 10, now 23 and period 5, 13 / 5 is 2, so the result is 10 + 3 * 5 = 25. A now equal
  // to due gives due + period.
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

void BatchTimer::Start(int64_t interval) {
  const std::chrono::seconds period = PackagePeriod(interval);
  if (interval <= 0) {
    log::WARNF(
        "[cache][PackageDataTimer] package.frequency is %lld, not a positive number of seconds: "
        "flushing every %lld seconds\n",
        static_cast<long long>(interval), static_cast<long long>(period.count()));
  }
  const auto origin = env_.clock->Monotonic();
  // The timer may hold the job past the agent's stop; it then sees the stop
  // and touches nothing else.
  env_.timers->Add(period,
                   [this, pauser = env_.pauser, clock = env_.clock, origin, period]()
                       -> std::optional<std::chrono::nanoseconds> {
                     if (pauser->Stopping()) {
                       return std::nullopt;
                     }
                     onTick();
                     // One tick is handled however many fell during a long
                     // flush; the next one keeps the original phase.
                     return NextTickAfter(origin + period, clock->Monotonic(), period) - clock->Monotonic();
                   });
}

void BatchTimer::onTick() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (flushing_) {
      // A flag, not a count: three ticks during one flush lead to one more flush.
      tickWaiting_ = true;
      return;
    }
    if (queue_.ItemsLen() == 0) {
      return;
    }
    flushing_ = true;
  }
  // Called with mu_ released, as flushes() locks it and an executor may run the job on this
  // thread.
  env_.run([this] { flushes(); });
}

void BatchTimer::flushes() {
  for (;;) {
    Tick();
    std::lock_guard<std::mutex> lock(mu_);
    // Tested and cleared under one lock, so a tick is either seen here or finds flushing_ false
    // and starts a new loop.
    if (!tickWaiting_ || env_.pauser->Stopping()) {
      tickWaiting_ = false;
      flushing_ = false;
      return;
    }
    tickWaiting_ = false;
  }
}

}  // namespace agent::cache
