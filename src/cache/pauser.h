#pragma once

// The pauses of the delivery path (retry back-off, resend pacing, the batch
// timer). A stopping agent cuts every one of them short, so that a flush in
// progress spills its batch instead of sleeping through a back-off.

#include <chrono>
#include <functional>

#include "common/stop_event.h"

namespace agent::cache {

class Pauser {
 public:
  using SleepFn = std::function<void(std::chrono::nanoseconds)>;

  // Real pauses that Stop() interrupts.
  Pauser() = default;
  // Pauses that call `sleep` instead of waiting (tests pass a fake clock's
  // advance); Stop() is seen before and after each of them.
  explicit Pauser(SleepFn sleep) : sleep_(std::move(sleep)) {}

  Pauser(const Pauser&) = delete;
  Pauser& operator=(const Pauser&) = delete;

  // Waits `duration`; false when the agent is stopping (then at once).
  bool Pause(std::chrono::nanoseconds duration);

  // Waits until `ready()` holds or the stop (real time, whatever the
  // pauses are); false when stopping. See StopEvent::WaitUntil.
  bool WaitUntil(const std::function<bool()>& ready) { return stop_.WaitUntil(ready); }
  void Wake() { stop_.Wake(); }

  // Ends every pause now and in future.
  void Stop();
  bool Stopping() const;

 private:
  SleepFn sleep_;
  StopEvent stop_;
};

}  // namespace agent::cache
