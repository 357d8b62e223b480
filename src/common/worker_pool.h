#pragma once

// A small elastic pool for the agent's short and periodic work (collection
// cycles, history passes, refreshes, heartbeat calls): a job takes an idle
// worker or starts one, so a job that blocks (a hung collector, a remote call
// up to its time-out) holds only its own worker and never delays the others
// for long. Workers beyond the first `core` end once they have been idle for
// `linger`; the core ones wait for work without waking, so an idle agent keeps
// a couple of sleeping threads.
//
// Jobs fall due in bursts (timers that share a wake-up, groups with one
// interval), and most take milliseconds: a thread for each job of a burst
// would raise the thread count at every coincidence for nothing. With a
// backlog bound, a job that finds `busyBound` workers busy waits for one of
// them instead; a job that has waited `grace` gets a worker of its own, so
// blocked workers delay the others by at most that.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace agent {

class WorkerPool {
 public:
  using Job = std::function<void()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  struct Backlog {
    std::size_t busyBound = SIZE_MAX;  // workers busy before jobs wait
    std::chrono::nanoseconds grace{0};  // the longest a job waits
    Now now;                            // empty: the steady clock
  };

  WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName = "worker");
  WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName, Backlog backlog);
  // Ends the workers once their jobs are done, and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, or on a new one when none is idle, unless
  // the backlog bound makes it wait for a busy one.
  void Run(Job job);

  // Workers alive now, those of them waiting for a job, and the jobs waiting
  // for a worker.
  std::size_t Workers() const;
  std::size_t Idle() const;
  std::size_t Waiting() const;

 private:
  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point since;
  };

  // Jobs in the queue that no idle worker was woken for.
  std::size_t unpromised() const { return jobs_.size() - (waiting_ - idle_); }
  // True when the oldest unpromised job has waited its grace; it then needs
  // a worker of its own.
  bool overdue() const;
  // Starts a worker; with an empty `first` it starts at the queue.
  void start(Job first);
  void work(Job first);

  const std::size_t core_;
  const std::chrono::nanoseconds linger_;
  const char* const threadName_;
  const Backlog backlog_;

  mutable std::mutex mu_;
  std::condition_variable wake_;   // a job came in, or the stop
  std::condition_variable ended_;  // a worker ended
  std::deque<Queued> jobs_;        // promised to woken workers, then waiting for busy ones; guarded by mu_
  std::size_t workers_ = 0;        // guarded by mu_
  std::size_t waiting_ = 0;        // workers blocked for a job; guarded by mu_
  std::size_t idle_ = 0;           // workers waiting, less the jobs promised to them; guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace agent
