#include "common/worker_pool.h"

#include <thread>
#include <utility>

#include "common/thread_name.h"

namespace agent {

WorkerPool::WorkerPool(std::size_t core, std::chrono::nanoseconds linger, const char* threadName)
    : core_(core), linger_(linger), threadName_(threadName) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Run(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_ > 0) {
      // Promised to one of the idle workers: the next job finds one fewer.
      --idle_;
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
    ++workers_;
  }
  std::thread([this, first = std::move(job)]() mutable { work(std::move(first)); }).detach();
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void WorkerPool::work(Job first) {
  NameThisThread(threadName_);
  Job job = std::move(first);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    lock.unlock();
    job();
    // Released before the wait: what the job captured ends with it.
    job = nullptr;
    lock.lock();
    ++idle_;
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
    if (retire || jobs_.empty()) {
      // No job was promised to this worker: the idle count it added is its
      // own to take back.
      --idle_;
      break;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  --workers_;
  ended_.notify_all();
}

}  // namespace agent
