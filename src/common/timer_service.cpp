/*
 * Keeps jobs in a map ordered by due time and runs them one by one on a single thread. The loop
 * alternates between RunDue, which takes due jobs out, runs them unlocked and puts back those that
 * name a pause, and a wait until the time RunDue returned. Add and Stop set a flag under the mutex
 * and notify, which cuts that wait short.
 */
#include "common/timer_service.h"

#include <vector>

#include "common/thread_name.h"

namespace agent {

TimerService::TimerService(Clock& clock, std::chrono::nanoseconds slack) : clock_(clock), slack_(slack) {}

TimerService::~TimerService() { Stop(); }

void TimerService::Add(std::chrono::nanoseconds delay, Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.emplace(clock_.Monotonic() + delay, std::move(job));
    added_ = true;
  }
  changed_.notify_one();
}

void TimerService::Start() {
  task_ = std::thread([this] {
    NameThisThread("timers");
    run();
  });
}

void TimerService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (task_.joinable()) {
    task_.join();
  }
}

std::optional<TimerService::TimePoint> TimerService::RunDue() {
  std::vector<Job> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Due jobs leave the map before the first one runs, so a job that names a zero pause runs
    // again at the next call instead of holding this one in a loop.
    const auto end = jobs_.upper_bound(clock_.Monotonic());
    for (auto it = jobs_.begin(); it != end; it = jobs_.erase(it)) {
      due.push_back(std::move(it->second));
    }
  }
  for (Job& job : due) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return std::nullopt;
      }
    }
    // Outside the lock: a job may add jobs.
    const std::optional<std::chrono::nanoseconds> pause = job();
    if (pause) {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace(clock_.Monotonic() + *pause, std::move(job));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.empty()) {
    return std::nullopt;
  }
  // The latest due time within the slack after the earliest: one wake-up for
  // all of them.
  return std::prev(jobs_.upper_bound(jobs_.begin()->first + slack_))->first;
}

void TimerService::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Cleared before RunDue, so a job added while others run leaves the flag set and the wait
    // below ends at once.
    added_ = false;
    lock.unlock();
    const std::optional<TimePoint> next = RunDue();
    lock.lock();
    const auto woken = [this] { return stopping_ || added_; };
    if (next) {
      changed_.wait_for(lock, *next - clock_.Monotonic(), woken);
    } else {
      changed_.wait(lock, woken);
    }
  }
}

}  // namespace agent
