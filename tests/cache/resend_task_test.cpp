/*
 * Runs a ResendTask on a thread of its own while the test plays the timer service, moving a fake
 * clock and calling RunDue by hand. The task arms its look from that thread, so a test first waits
 * in armed() and then steps to the returned time with wakeAt(). The pauser is what ends Run, so it
 * has to be stopped before the thread is joined.
 */
#include "cache/resend_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "delivery_fixture.h"
#include "proto/json.h"

namespace agent::cache::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class ResendTaskTest : public DeliveryTest {
 protected:
  ResendTaskTest() { std::filesystem::create_directories(dataDir()); }
  // The stop is what lets Run return, and a std::thread still joinable when destroyed ends the
  // process. Both steps happen here, while the members given to the task are still alive.
  ~ResendTaskTest() override {
    pauser_.Stop();
    if (runner_.joinable()) runner_.join();
  }

  void start() {
    runner_ = std::thread([task = task_] { task->Run(); });
  }

  // The timer service's next wake-up once the task's look is armed (the task
  // arms it on its own thread).
  std::optional<TimerService::TimePoint> armed() {
    // The limit is in real time because the fake clock stands still while this polls; a look that
    // is never armed gives nullopt rather than a hang.
    const auto limit = std::chrono::steady_clock::now() + seconds(10);
    std::optional<TimerService::TimePoint> next;
    while (!(next = timers_.RunDue()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    return next;
  }

  // Moves the fake clock to `at` and runs what is due there.
  std::optional<TimerService::TimePoint> wakeAt(TimerService::TimePoint at) {
    clock_.Advance(at - clock_.Monotonic());
    return timers_.RunDue();
  }

  std::string spillFile(int64_t age, const Batch& batch) {
    std::string content;
    for (const auto& v : batch) {
      proto::AppendJson(*v, content);
      content.push_back('\n');
    }
    std::string path = dataDir() + "/" + std::to_string(clock_.WallSeconds() - age);
    WriteFile(path, content);
    return path;
  }

  TimerService timers_{clock_, milliseconds(100)};
  FileStateMap states_{clock_};
  std::atomic<int64_t> latest_{0};
  std::shared_ptr<ResendTask> task_ =
      std::make_shared<ResendTask>(env_, states_, latest_, timers_, dataDir(), Direction::kPrimary);
  std::thread runner_;
};

TEST_F(ResendTaskTest, AnEmptyDirectoryIsLookedAtEverySecondOnTheTimersTask) {
  start();
  std::optional<TimerService::TimePoint> next = armed();
  ASSERT_TRUE(next.has_value());
  const auto first = clock_.Monotonic();
  EXPECT_EQ(*next, first + seconds(1));
  for (int i = 2; i <= 4; ++i) {
    // Each wake-up lands exactly on the armed time, so the looks stay one second apart, from first
    // + 1 to first + 4.
    next = wakeAt(*next);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, first + seconds(i));
  }
  EXPECT_EQ(primary_.Calls(), 0u);
}

TEST_F(ResendTaskTest, FilesFoundAreSentOnTheTasksOwnThreadAndTheNextLookFollowsAPauseAfterThePass) {
  const std::string path = spillFile(100, Values(3));
  start();
  std::optional<TimerService::TimePoint> next = armed();
  ASSERT_TRUE(next.has_value());
  // The look hands the file over and is not armed again until the pass ends.
  wakeAt(*next);
  next = armed();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{3});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*next, clock_.Monotonic() + seconds(1)) << "one second after the pass, its pauses included";
}

TEST_F(ResendTaskTest, AStopEndsTheTaskAndItsLookWithoutTouchingTheDirectory) {
  start();
  std::optional<TimerService::TimePoint> next = armed();
  ASSERT_TRUE(next.has_value());
  // At 7200 seconds the file is far beyond its retention time, so one more look into the directory
  // would delete it.
  const std::string expired = spillFile(7200, Values(1));
  pauser_.Stop();
  runner_.join();
  EXPECT_EQ(wakeAt(*next), std::nullopt) << "the look ends itself";
  EXPECT_TRUE(std::filesystem::exists(expired));
}

}  // namespace
}  // namespace agent::cache::testing
