#include "cache/delivery_env.h"

namespace agent::cache {

int64_t DeliveryEnv::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

bool DeliveryEnv::PauseSeconds(int64_t seconds) const { return pauser->Pause(std::chrono::seconds(seconds)); }

bool DeliveryEnv::PauseMillis(int64_t millis) const { return pauser->Pause(std::chrono::milliseconds(millis)); }

}  // namespace agent::cache
