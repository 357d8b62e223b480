/*
 * Splits each pass between the timer, which repeats look() until files turn up, and Run, which
 * sends them and only then arms the next look. The two thus take turns with resender_, and mu_
 * guards just the hand-over in found_.
 */
#include "cache/resend_task.h"

#include <utility>

namespace agent::cache {

ResendTask::ResendTask(const DeliveryEnv& env, FileStateMap& states, std::atomic<int64_t>& latestFileName,
                       TimerService& timers, std::string dataDir, Direction direct)
    : resender_(env, states, latestFileName),
      timers_(timers),
      pauser_(*env.pauser),
      dataDir_(std::move(dataDir)),
      direct_(direct) {}

void ResendTask::armLook() {
  // The captured pointer keeps the task alive while the timer holds the look.
  timers_.Add(kPause, [self = shared_from_this()] { return self->look(); });
}

std::optional<std::chrono::nanoseconds> ResendTask::look() {
  if (pauser_.Stopping()) {
    return std::nullopt;
  }
  std::vector<int64_t> found = resender_.Look(dataDir_, direct_);
  if (found.empty()) {
    return kPause;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    found_ = std::move(found);
  }
  pauser_.Wake();
  // Armed again by Run once the files are sent.
  return std::nullopt;
}

void ResendTask::Run() {
  armLook();
  for (;;) {
    const bool woken = pauser_.WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return found_.has_value();
    });
    if (!woken) {
      return;
    }
    std::vector<int64_t> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      found = std::move(*found_);
      // A moved-from optional still holds a value: without the reset the next wait would return at
      // once.
      found_.reset();
    }
    resender_.Send(dataDir_, found, direct_);
    armLook();
  }
}

}  // namespace agent::cache
