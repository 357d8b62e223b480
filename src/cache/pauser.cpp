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
  return !cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void Pauser::Stop() {
  {
    // Under the lock, so a pause between its test and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
}

bool Pauser::Stopping() const { return stopping_.load(); }

}  // namespace agent::cache
