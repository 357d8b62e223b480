#pragma once

// The packaging timer: flushes whatever has gathered in the batch every
// `package.frequency` seconds. It keeps its phase; a tick that falls during a
// long flush is handled as soon as the flush ends, further missed ticks are
// dropped. Its ticks are a job of the agent's timer service and its flushes
// run through the environment's executor, so it has no thread of its own.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "cache/delivery_env.h"
#include "cache/flusher.h"
#include "cache/receive_data.h"

namespace agent::cache {

// Used when package.frequency is not a positive number of seconds.
inline constexpr int64_t kDefaultPackageFrequency = 5;

// The first tick of the phase of `due` (a tick time) that lies after `now`.
std::chrono::steady_clock::time_point NextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds period);

// The timer's period for a configured frequency, with the default for a value
// that is not positive.
std::chrono::seconds PackagePeriod(int64_t interval);

class BatchTimer {
 public:
  BatchTimer(const DeliveryEnv& env, ReceiveData& queue, Flusher& flusher);

  // Adds the ticks to env.timers, the first one period from now; they end
  // when the agent stops.
  void Start(int64_t interval);

  // One tick: flushes when the batch is not empty (tested without its lock).
  void Tick();

 private:
  // At a tick: a flush through env.run unless one runs, which then serves
  // the tick when it ends.
  void onTick();
  void flushes();

  const DeliveryEnv& env_;
  ReceiveData& queue_;
  Flusher& flusher_;

  std::mutex mu_;
  bool flushing_ = false;     // guarded by mu_
  bool tickWaiting_ = false;  // a tick fell during the flush; guarded by mu_
};

}  // namespace agent::cache
