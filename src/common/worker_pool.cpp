#include "common/worker_pool.h"

#include <thread>
#include <utility>

#include "common/thread_name.h"

namespace agent {

WorkerPool::WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName)
    : WorkerPool(core, linger, threadName, Backlog{}) {}

WorkerPool::WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName, Backlog backlog)
    : core_(core), linger_(linger), threadName_(threadName), backlog_(std::move(backlog)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Run(Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = backlog_.now ? backlog_.now() : std::chrono::steady_clock::now();
  if (idle_ > 0) {
    // Promised to one of the idle workers: the next job finds one fewer.
    --idle_;
    jobs_.push_back({std::move(job), now});
    wake_.notify_one();
    return;
  }
  if (workers_ < backlog_.busyBound) {
    start(std::move(job));
    return;
  }
  jobs_.push_back({std::move(job), now});
  if (overdue()) start(nullptr);
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unpromised();
}

bool WorkerPool::overdue() const {
  // The queue holds the promised jobs first: a job waits for a busy worker
  // only while no worker is idle.
  if (unpromised() == 0) return false;
  const auto now = backlog_.now ? backlog_.now() : std::chrono::steady_clock::now();
  return now - jobs_[jobs_.size() - unpromised()].since >= backlog_.grace;
}

void WorkerPool::start(Job first) {
  ++workers_;
  std::thread([this, first = std::move(first)]() mutable { work(std::move(first)); }).detach();
}

void WorkerPool::work(Job first) {
  NameThisThread(threadName_);
  Job job = std::move(first);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (job) {
      lock.unlock();
      job();
      // Released before the wait: what the job captured ends with it.
      job = nullptr;
      lock.lock();
    }
    if (unpromised() > 0) {
      // A job waited for a busy worker: this one takes it at once, and starts
      // another worker for the next when that one has waited too long.
      const auto oldest = jobs_.begin() + static_cast<std::ptrdiff_t>(jobs_.size() - unpromised());
      job = std::move(oldest->job);
      jobs_.erase(oldest);
      if (overdue()) start(nullptr);
      continue;
    }
    ++idle_;
    ++waiting_;
    const auto hasJob = [this] { return stopping_ || !jobs_.empty(); };
    bool retire = false;
    for (;;) {
      if (workers_ <= core_) {
        wake_.wait(lock, hasJob);
        break;
      }
      if (wake_.wait_for(lock, linger_, hasJob)) {
        break;
      }
      // Idle for `linger`; unless others ended meanwhile and this one is now
      // one of the core.
      if (workers_ > core_) {
        retire = true;
        break;
      }
    }
    --waiting_;
    if (retire || jobs_.empty()) {
      // No job was promised to this worker: the idle count it added is its
      // own to take back.
      --idle_;
      break;
    }
    job = std::move(jobs_.front().job);
    jobs_.pop_front();
  }
  --workers_;
  ended_.notify_all();
}

}  // namespace agent
