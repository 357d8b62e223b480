/*
 * Passes a single event to its readers: the first Deliver or Close fills the slot under the mutex,
 * and later ones change nothing.
 */
#include "zookeeper/watch_queue.h"

namespace agent::zookeeper {

void WatchQueue::Deliver(WatchEvent event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (event_) return;
  event_ = std::move(event);
  cv_.notify_all();
}

void WatchQueue::Close(const std::string& path) {
  Deliver(WatchEvent{EventType::kNotWatching, SessionState::kDisconnected, path, "session closed"});
}

WatchEvent WatchQueue::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return event_.has_value(); });
  // Returns a copy; the event stays in place, so a later wait returns at once.
  return *event_;
}

std::optional<WatchEvent> WatchQueue::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

}  // namespace agent::zookeeper
