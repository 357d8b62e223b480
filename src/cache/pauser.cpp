/*
 * Both kinds of pause, the injected sleep and the wait on the stop event, report false once
 * stopped.
 */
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
  return stop_.WaitFor(duration);
}

void Pauser::Stop() { stop_.Stop(); }

bool Pauser::Stopping() const { return stop_.Stopped(); }

}  // namespace agent::cache
