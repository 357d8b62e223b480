#pragma once

// The resender of one spill directory, paced by the agent's timer service: a
// pass begins one second after the previous one ended. Its quick first part,
// the look at the directory (one stat while nothing changed), runs on the
// timer's task and shares its wake-up with the other one-second work; only a
// look that finds files to send wakes this task, which sends them (with
// pauses of up to half a minute) and arms the next look.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/pauser.h"
#include "cache/resender.h"
#include "common/timer_service.h"

namespace agent::cache {

// Made shared: the timer service holds the look until it runs, which may be
// after the task has ended (it then sees the stop and touches nothing else).
class ResendTask : public std::enable_shared_from_this<ResendTask> {
 public:
  static constexpr std::chrono::seconds kPause{1};

  // `env.pauser` must outlive the timer service's hold on the task.
  ResendTask(const DeliveryEnv& env, FileStateMap& states, std::atomic<int64_t>& latestFileName, TimerService& timers,
             std::string dataDir, Direction direct);
  ResendTask(const ResendTask&) = delete;
  ResendTask& operator=(const ResendTask&) = delete;

  // The task body: arms the first look and sends what the looks find, until
  // the pauser stops.
  void Run();

 private:
  std::optional<std::chrono::nanoseconds> look();
  void armLook();

  Resender resender_;
  TimerService& timers_;
  Pauser& pauser_;
  const std::string dataDir_;
  const Direction direct_;

  std::mutex mu_;
  std::optional<std::vector<int64_t>> found_;  // guarded by mu_
};

}  // namespace agent::cache
