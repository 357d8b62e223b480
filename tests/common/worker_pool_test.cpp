#include "common/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace agent {
namespace {

using std::chrono::seconds;

// Jobs that wait at a gate until the test opens it, and say when they began.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++began_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      ++ended_;
      cv_.notify_all();
    };
  }
  bool Began(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return began_ >= count; });
  }
  bool Ended(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return ended_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int began_ = 0;
  int ended_ = 0;
  bool open_ = false;
};

// Whether `done()` holds within 30 seconds (looked at every millisecond).
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WorkerPoolTest, AJobThatBlocksHoldsOnlyItsOwnWorker) {
  Gate gate;
  WorkerPool pool(2, std::chrono::hours(1));
  pool.Run(gate.Job());
  pool.Run(gate.Job());
  pool.Run(gate.Job());
  // No job waits for another: each began on a worker of its own.
  ASSERT_TRUE(gate.Began(3));
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(pool.Idle(), 0u);
  gate.Open();
  ASSERT_TRUE(gate.Ended(3));
}

TEST(WorkerPoolTest, AnIdleWorkerTakesTheNextJobInsteadOfANewOne) {
  WorkerPool pool(2, std::chrono::hours(1));
  Gate first;
  first.Open();
  pool.Run(first.Job());
  ASSERT_TRUE(first.Ended(1));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  for (int i = 2; i <= 20; ++i) {
    pool.Run(first.Job());
    ASSERT_TRUE(first.Ended(i));
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(WorkerPoolTest, WorkersBeyondTheCoreEndWhenIdleTheCoreStays) {
  Gate gate;
  WorkerPool pool(2, std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) pool.Run(gate.Job());
  ASSERT_TRUE(gate.Began(5));
  EXPECT_EQ(pool.Workers(), 5u);
  gate.Open();
  ASSERT_TRUE(gate.Ended(5));
  // The two that stay wait for work (a job that has just ended may still be
  // on its way back to waiting).
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 2 && pool.Idle() == 2; }))
      << pool.Workers() << " workers, " << pool.Idle() << " idle";
  // And they serve the next jobs: no worker is started for them.
  Gate later;
  later.Open();
  pool.Run(later.Job());
  pool.Run(later.Job());
  ASSERT_TRUE(later.Ended(2));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 2; }));
  EXPECT_EQ(pool.Workers(), 2u);
}

// A clock the test moves by hand, for the backlog's grace.
class HandClock {
 public:
  WorkerPool::Now Now() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
};

// A burst beyond the bound waits for the busy workers instead of starting
// threads, and runs on them as they come free.
TEST(WorkerPoolTest, ABurstBeyondTheBusyBoundWaitsForTheBusyWorkers) {
  HandClock clock;
  Gate gate;
  WorkerPool pool(2, std::chrono::hours(1), "worker", {.busyBound = 2, .grace = seconds(2), .now = clock.Now()});
  for (int i = 0; i < 6; ++i) pool.Run(gate.Job());
  ASSERT_TRUE(gate.Began(2));
  EXPECT_EQ(pool.Workers(), 2u);
  EXPECT_EQ(pool.Waiting(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.Ended(6));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 2; }));
  EXPECT_EQ(pool.Workers(), 2u);
  EXPECT_EQ(pool.Waiting(), 0u);
}

// Work that blocks the bounded workers delays a waiting job by the grace at
// most: the next job to come, or a worker that comes free, starts a worker for
// it, and a hung job never holds up the others for good.
TEST(WorkerPoolTest, AJobThatWaitedItsGraceGetsAWorkerOfItsOwn) {
  HandClock clock;
  Gate hung;
  WorkerPool pool(1, std::chrono::hours(1), "worker", {.busyBound = 1, .grace = seconds(2), .now = clock.Now()});
  pool.Run(hung.Job());
  ASSERT_TRUE(hung.Began(1));
  Gate waiting;
  waiting.Open();
  pool.Run(waiting.Job());
  EXPECT_EQ(pool.Waiting(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
  clock.Advance(seconds(2));
  pool.Run(waiting.Job());  // finds the first waiting job overdue
  ASSERT_TRUE(waiting.Ended(2)) << "the waiting jobs ran while the first job still blocks";
  EXPECT_EQ(pool.Workers(), 2u);
  hung.Open();
  ASSERT_TRUE(hung.Ended(1));
}

TEST(WorkerPoolTest, ThePoolEndsAfterItsJobsAndNamesItsThreads) {
  Gate gate;
  std::string name;
  {
    WorkerPool pool(1, std::chrono::hours(1), "cycle-worker");
    pool.Run([&name] {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name = buffer;
    });
    pool.Run(gate.Job());
    ASSERT_TRUE(gate.Began(1));
    gate.Open();
  }  // waits for both workers
  EXPECT_EQ(name, "cycle-worker");
  EXPECT_TRUE(gate.Ended(1));
}

}  // namespace
}  // namespace agent
