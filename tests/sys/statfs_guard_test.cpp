#include "sys/statfs_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/log_reader.h"
#include "support/paths.h"

namespace agent::sys {
namespace {

using agent::testing::WaitUntil;
using std::chrono::milliseconds;

constexpr milliseconds kNoWait{0};
// Long enough never to pass in a test: a call that answers at once is never
// cut off by it.
constexpr milliseconds kForever = std::chrono::hours(1);

// A statfs stand-in that blocks on the path "/hung" until opened and answers
// every other path at once. Shared with the call threads, which may outlive
// the test body.
struct FakeStatFs {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> hungCalls{0};
  std::atomic<int> calls{0};

  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    opened.notify_all();
  }
};

StatFsFn statfsOf(std::shared_ptr<FakeStatFs> fake) {
  return [fake](const std::string& path) -> Result<FsStats> {
    ++fake->calls;
    if (path == "/hung") {
      ++fake->hungCalls;
      std::unique_lock<std::mutex> lock(fake->mu);
      fake->opened.wait(lock, [&] { return fake->open; });
    }
    if (path == "/gone") {
      return Error{"statfs /gone: No such file or directory"};
    }
    return FsStats{.blocks = 10, .bfree = 4, .bavail = 3, .frsize = 512, .files = 7, .ffree = 2};
  };
}

TEST(StatfsGuard, PassesOnTheAnswerOfACallThatReturnsInTime) {
  auto fake = std::make_shared<FakeStatFs>();
  StatfsGuard guard(statfsOf(fake));

  StatfsGuard::Answer ok = guard.Stat("/", kForever);
  EXPECT_EQ(ok.outcome, StatfsGuard::Outcome::kDone);
  ASSERT_TRUE(ok.stats.ok());
  EXPECT_EQ(ok.stats.value().blocks, 10u);
  EXPECT_EQ(ok.stats.value().ffree, 2u);

  StatfsGuard::Answer failed = guard.Stat("/gone", kForever);
  EXPECT_EQ(failed.outcome, StatfsGuard::Outcome::kDone);
  ASSERT_FALSE(failed.stats.ok());
  EXPECT_EQ(failed.stats.error().message, "statfs /gone: No such file or directory");

  // A failed path is asked again at the next call.
  EXPECT_EQ(guard.Stat("/gone", kForever).outcome, StatfsGuard::Outcome::kDone);
  EXPECT_EQ(fake->calls, 3);
}

TEST(StatfsGuard, AHungCallTimesOutOnceAndBlocksOnlyItsOwnPathUntilItReturns) {
  auto fake = std::make_shared<FakeStatFs>();
  StatfsGuard guard(statfsOf(fake));

  StatfsGuard::Answer first = guard.Stat("/hung", kNoWait);
  EXPECT_EQ(first.outcome, StatfsGuard::Outcome::kTimedOut);
  ASSERT_FALSE(first.stats.ok());
  EXPECT_EQ(first.stats.error().message, "statfs /hung did not return within 0 ms");

  // While it hangs (its thread may start after the time-out), the path gets
  // no second call; the others are answered.
  ASSERT_TRUE(WaitUntil([&] { return fake->hungCalls == 1; }));
  for (int i = 0; i < 3; ++i) {
    StatfsGuard::Answer busy = guard.Stat("/hung", kForever);
    EXPECT_EQ(busy.outcome, StatfsGuard::Outcome::kBusy);
    ASSERT_FALSE(busy.stats.ok());
    EXPECT_EQ(busy.stats.error().message, "an earlier statfs /hung has not returned yet");
  }
  EXPECT_EQ(guard.Stat("/", kForever).outcome, StatfsGuard::Outcome::kDone);
  EXPECT_EQ(fake->hungCalls, 1);

  // Once the call returns, the path is asked again.
  fake->Open();
  ASSERT_TRUE(WaitUntil([&] { return guard.Stat("/hung", kForever).outcome == StatfsGuard::Outcome::kDone; }));
  EXPECT_EQ(fake->hungCalls, 2);
}

TEST(StatfsGuard, AHungCallMayReturnAfterTheGuardIsGone) {
  auto fake = std::make_shared<FakeStatFs>();
  {
    StatfsGuard guard(statfsOf(fake));
    EXPECT_EQ(guard.Stat("/hung", kNoWait).outcome, StatfsGuard::Outcome::kTimedOut);
  }
  fake->Open();
  // The call thread finishes on what it shares with the gone guard.
  ASSERT_TRUE(WaitUntil([&] { return fake.use_count() == 1; }));
}

TEST(StatFs, ReadsARealFilesystemAndReportsAMissingPath) {
  Result<FsStats> root = StatFs(testing::FixturesDir());
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_GT(root.value().blocks, 0u);
  EXPECT_GT(root.value().frsize, 0u);
  EXPECT_LE(root.value().bavail, root.value().bfree);

  const std::string missing = testing::FixturePath("no-such-root");
  Result<FsStats> gone = StatFs(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "statfs " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace agent::sys
