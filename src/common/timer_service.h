#pragma once

// One task for the agent's small periodic jobs (the one-second samplers, the
// resender's look at its directory), so that jobs due at about the same time
// share one wake-up instead of each sleeping on a thread of its own.
//
// A job runs, then names the pause before its next run, counted from the end
// of the run as a sleep after a pass is. A job due within `slack` before
// another one waits for it, so their phases meet and then stay together: the
// pause is a lower bound, as a plain sleep's is. Jobs run one after the other
// on the service's task, so a job must be short: long work belongs on a task
// of its own, which the job wakes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/clock.h"

namespace agent {

class TimerService {
 public:
  // The pause before the job's next run; none ends the job.
  using Job = std::function<std::optional<std::chrono::nanoseconds>()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Due times are read from `clock`'s monotonic time.
  TimerService(Clock& clock, std::chrono::nanoseconds slack);
  // Stops the task.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `job` first `delay` from now. Any task may add at any time, a job too.
  void Add(std::chrono::nanoseconds delay, Job job);

  // Starts the task that waits for the due times and runs the jobs.
  void Start();
  // Ends the task after the job running now, and waits for it; jobs not run
  // yet never run.
  void Stop();

  // One wake-up (the task's, or a test's): runs every job due by now, in the
  // order of their due times (ties in the order added), and puts each back
  // after its pause. Returns when to wake next: the earliest due time, moved
  // on to the latest due time within `slack` after it; none without jobs.
  std::optional<TimePoint> RunDue();

 private:
  void run();

  Clock& clock_;
  const std::chrono::nanoseconds slack_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<TimePoint, Job> jobs_;  // guarded by mu_
  bool added_ = false;                  // a job came in since the task planned its wait; guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::thread task_;
};

}  // namespace agent
