#pragma once

// The packaging timer: flushes whatever has gathered in the batch every
// `package.frequency` seconds. It keeps its phase; a tick that falls during a
// long flush is handled as soon as the flush ends, further missed ticks are
// dropped.

#include <chrono>
#include <cstdint>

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

  // The task; returns when the agent stops.
  void Run(int64_t interval);

  // One tick: flushes when the batch is not empty (tested without its lock).
  void Tick();

 private:
  const DeliveryEnv& env_;
  ReceiveData& queue_;
  Flusher& flusher_;
};

}  // namespace agent::cache
