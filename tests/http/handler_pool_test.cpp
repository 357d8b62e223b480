// The handler threads: started on demand up to the bound, work beyond it
// waiting in order, no more than the kept few left once the work is done.

#include "http/handler_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "support/log_reader.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::WaitUntil;

constexpr auto kGiveUp = 60s;

// Work that waits until released, counting how much runs at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      ++started_;
      if (running_ > most_) most_ = running_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --running_;
      ++finished_;
      changed_.notify_all();
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGiveUp, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGiveUp, [&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0, most_ = 0, started_ = 0, finished_ = 0;
  bool open_ = false;
};

// Threads of this process named as the pool names its own.
int handlerThreads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "http-handler") ++n;
  }
  ::closedir(dir);
  return n;
}

TEST(HandlerPool, RunsUpToTheBoundAtOnceAndTheRestAfter) {
  Gate gate;
  {
    const std::unique_ptr<WorkerPool> pool = MakeHandlerPool(2, 1);
    for (int i = 0; i < 5; ++i) pool->Run(gate.Task());
    ASSERT_TRUE(gate.WaitStarted(2));
    gate.Open();
    ASSERT_TRUE(gate.WaitFinished(5));
  }
  EXPECT_EQ(gate.Most(), 2);
}

TEST(HandlerPool, TheEndWaitsForWorkStillRunning) {
  Gate gate;
  std::atomic<bool> ended{false};
  std::unique_ptr<WorkerPool> pool = MakeHandlerPool(4, 1);
  pool->Run(gate.Task());
  ASSERT_TRUE(gate.WaitStarted(1));
  std::thread closer([&] {
    pool.reset();
    ended = true;
  });
  EXPECT_FALSE(ended);  // the work is held: the end cannot have come
  gate.Open();
  closer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(gate.Finished(), 1);
}

TEST(HandlerPool, OnlyTheKeptThreadsRemainAndTwoPiecesNeverShareOne) {
  const std::unique_ptr<WorkerPool> pool = MakeHandlerPool(8, 2);
  {
    Gate gate;
    for (int i = 0; i < 6; ++i) pool->Run(gate.Task());
    ASSERT_TRUE(gate.WaitStarted(6));
    gate.Open();
    ASSERT_TRUE(gate.WaitFinished(6));
  }
  // Four of the six end once they find nothing to do.
  EXPECT_TRUE(WaitUntil([] { return handlerThreads() == 2; })) << handlerThreads();

  // Two sleepers, two pieces handed in at once, the first waiting for the
  // second: each piece needs a thread of its own.
  std::mutex mu;
  std::condition_variable changed;
  bool secondRan = false;
  std::atomic<bool> firstSawSecond{false};
  std::atomic<int> done{0};
  pool->Run([&] {
    std::unique_lock lock(mu);
    firstSawSecond = changed.wait_for(lock, kGiveUp, [&] { return secondRan; });
    ++done;
  });
  pool->Run([&] {
    std::lock_guard lock(mu);
    secondRan = true;
    changed.notify_all();
    ++done;
  });
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }, kGiveUp * 2));
  EXPECT_TRUE(firstSawSecond);
}

}  // namespace
}  // namespace agent::http
