#include "cache/pauser.h"

namespace agent::cache {

bool Pauser::Pause(std::chrono::nanoseconds duration) {
  if (sleep_) {
    if (Stopping()) {
      return false;
    }
    sleep_(duration);
    return !Stopping();
  }
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void Pauser::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool Pauser::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

}  // namespace agent::cache
