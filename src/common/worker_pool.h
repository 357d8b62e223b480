#pragma once

// A small elastic pool for the agent's short and periodic work (collection
// cycles, history passes, refreshes, heartbeat calls): a job takes an idle
// worker or starts one, so a job that blocks (a hung collector, a remote call
// up to its time-out) holds only its own worker and never delays the others.
// Workers beyond the first `core` end once they have been idle for `linger`;
// the core ones wait for work without waking, so an idle agent keeps a couple
// of sleeping threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace agent {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName = "worker");
  // Ends the workers once their jobs are done, and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, or on a new one when none is idle.
  void Run(Job job);

  // Workers alive now, and those of them waiting for a job.
  std::size_t Workers() const;
  std::size_t Idle() const;

 private:
  void work(Job first);

  const std::size_t core_;
  const std::chrono::nanoseconds linger_;
  const char* const threadName_;

  mutable std::mutex mu_;
  std::condition_variable wake_;   // a job came in, or the stop
  std::condition_variable ended_;  // a worker ended
  std::deque<Job> jobs_;           // handed to idle workers; guarded by mu_
  std::size_t workers_ = 0;        // guarded by mu_
  std::size_t idle_ = 0;           // workers waiting, less the jobs promised to them; guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace agent
