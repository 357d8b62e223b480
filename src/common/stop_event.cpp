#include "common/stop_event.h"

#include <algorithm>

namespace agent {

void StopEvent::Stop() {
  {
    // Under the lock, so a wait between its test and its sleep cannot miss it.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

bool StopEvent::WaitFor(std::chrono::nanoseconds duration) const {
  // A far deadline stands for "until stopped" without overflowing the clock.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::min(duration, kLongest), [this] { return stopped_.load(); });
}

bool StopEvent::WaitUntil(const std::function<bool()>& ready) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopped_.load() || ready(); });
  return !stopped_.load();
}

void StopEvent::Wake() const {
  // Under the lock, for the same reason as Stop().
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

}  // namespace agent
