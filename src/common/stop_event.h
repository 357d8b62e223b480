#pragma once

// A one-way stop for tasks that sleep between passes: Stop() ends every wait
// at once, now and later, so a task sleeps until its next due time without
// waking in between to look for a stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace agent {

class StopEvent {
 public:
  StopEvent() = default;
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Stop();
  // Without the lock: read on hot paths.
  bool Stopped() const { return stopped_.load(); }

  // Waits `duration` of real time; false when stopped (then at once).
  bool WaitFor(std::chrono::nanoseconds duration) const;

  // Waits, without a time limit, until `ready()` holds or the stop; false
  // when stopped. `ready` is tested under the event's lock, at once and after
  // every Wake(), so a change made before Wake() is never missed.
  bool WaitUntil(const std::function<bool()>& ready) const;
  void Wake() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

}  // namespace agent
