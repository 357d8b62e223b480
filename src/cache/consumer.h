#pragma once

// The consumer of the send queue: moves the values into the batch and flushes
// it when it holds `package.size` values. A value after whose take the queue
// still holds `queueLen` values is discarded: producers are outrunning
// delivery. Values are taken all at once when several wait, which keeps the
// queue's lock traffic per value low; the rule is applied to each value as if
// they had been taken one by one at that moment.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "cache/delivery_env.h"
#include "cache/flusher.h"
#include "cache/receive_data.h"

namespace agent::cache {

class Consumer {
 public:
  Consumer(const DeliveryEnv& env, ReceiveData& queue, Flusher& flusher);

  // The task: a random start-up pause of up to 9 seconds, then values until
  // the agent stops (the pauser's stop, with the queue's StopTakes() to end a
  // take that waits). A `queueLen` of 0 or less is a hand-over queue, in which
  // nothing ever waits, so nothing is discarded.
  void Run(int64_t queueLen);

  // Takes the values waiting (for the first one at most `wait`) and handles
  // them; false when none came.
  bool Consume(int64_t queueLen, std::chrono::nanoseconds wait);

  // Waits until no taken value is on its way into the batch and keeps the
  // consumer from taking another one while `hold` lives.
  std::unique_lock<std::mutex> HoldTakes() { return std::unique_lock<std::mutex>(takeMu_); }

 private:
  // Consume() with the first value taken by `take`.
  template <typename Take>
  bool consume(int64_t queueLen, Take take);

  const DeliveryEnv& env_;
  ReceiveData& queue_;
  Flusher& flusher_;
  // Held from a take until the values are in the batch, so the stop-time
  // spill knows that no value is in the consumer's hands.
  std::mutex takeMu_;
};

}  // namespace agent::cache
