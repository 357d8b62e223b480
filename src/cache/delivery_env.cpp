/*
 * Supplies the delivery path with its time in whole seconds, its interruptible pauses and the
 * retry loop, which reports delivery, failure or a stop to its caller.
 */
#include "cache/delivery_env.h"

namespace agent::cache {

int64_t DeliveryEnv::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

bool DeliveryEnv::PauseSeconds(int64_t seconds) const { return pauser->Pause(std::chrono::seconds(seconds)); }

bool DeliveryEnv::PauseMillis(int64_t millis) const { return pauser->Pause(std::chrono::milliseconds(millis)); }

DeliveryEnv::Outcome DeliveryEnv::ThreeAttempts(std::atomic<int64_t>& retries,
                                                const std::function<Status(int attempt)>& send,
                                                const std::function<void(int attempt)>& onFailure) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      if (!PauseSeconds(randInt(attempt == 1 ? 5 : 30))) {
        // The retry is already counted although its call is not made: a stop in the second pause
        // leaves `retries` raised by 2 after two calls.
        return Outcome::kStopped;
      }
    }
    if (send(attempt).ok()) {
      return Outcome::kDelivered;
    }
    onFailure(attempt);
  }
  return Outcome::kFailed;
}

}  // namespace agent::cache
