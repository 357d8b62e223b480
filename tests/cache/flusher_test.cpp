/*
 * Drives the flusher with fake senders and checks what becomes of a batch: delivered, retried,
 * spilled to disk, dropped, or kept for the stop. A flush makes up to three attempts at the
 * primary cluster and, with gray set, at the gray one, and the two sides have separate counters,
 * back-off windows and spill directories. Outcomes add up over ten flushes; if none succeeded, a
 * window opens during which batches go to disk without an attempt. Retry pauses advance the fake
 * clock, so tests have to place the clock relative to a window's start.
 */
#include "cache/flusher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "delivery_fixture.h"

namespace agent::cache::testing {
namespace {

using std::chrono::seconds;

class FlusherTest : public DeliveryTest {
 protected:
  FlusherTest()
      : queue_(NewReceiveData(100)), states_(clock_), spill_(env_, states_), flusher_(env_, *queue_, spill_, state_) {}

  // Puts `n` values into the batch and flushes it.
  void flush(std::size_t n = 5) {
    for (const auto& v : Values(n)) {
      flusher_.appendData(v);
    }
    flusher_.sendData();
  }

  // One spilled value is one line, so this counts values over the files in the directory. A
  // directory that does not exist counts as 0.
  std::size_t spilledLines(const std::string& dir) {
    std::size_t lines = 0;
    for (const auto& name : Entries(dir)) {
      lines += Lines(dir + "/" + name).size();
    }
    return lines;
  }

  std::shared_ptr<ReceiveData> queue_;
  FileStateMap states_;
  SpillWriter spill_;
  DeliveryState state_;
  Flusher flusher_;
};

TEST_F(FlusherTest, ADeliveredBatchTakesOneCallAndIsEmptiedAfterwards) {
  flush(5);
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{5});
  EXPECT_EQ(primary_.Attempts(), std::vector<int>{0});
  EXPECT_EQ(state_.SuccessCount.load(), 1);
  EXPECT_EQ(state_.ReqCount.load(), 1);
  EXPECT_EQ(queue_->ItemsLen(), 0u);
  EXPECT_TRUE(Pauses().empty());
  EXPECT_EQ(gray_.Calls(), 0u) << "no gray cluster configured";
  EXPECT_EQ(state_.SuccessCountGray.load() + state_.FailedCountGray.load() + state_.SleepTimeGray.load(), 0);
}

TEST_F(FlusherTest, ThreeFailedAttemptsSpillTheBatchOnceOrDropItWithoutResend) {
  struct Case {
    bool resendEnabled;
    std::size_t spilled;
  };
  for (const Case& c : {Case{true, 5}, Case{false, 0}}) {
    SCOPED_TRACE(c.resendEnabled);
    // Both cases share one fixture, so files left by the first would be counted in the second. The
    // counters are compared as differences for the same reason.
    std::filesystem::remove_all(dataDir());
    Configure([&](config::GlobalConfig& cfg) { cfg.resend->enabled = c.resendEnabled; });
    primary_.SetDefault(false);
    const auto pausesBefore = Pauses().size();
    const int64_t retriesBefore = retryNum_.load();
    const int64_t failedBefore = state_.FailedCount.load();

    flush(5);

    auto pauses = Pauses();
    // Three attempts have two pauses between them, at their longest because the fixture's randInt
    // returns the top of its range.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(pauses.begin() + pausesBefore, pauses.end()),
              (std::vector<std::chrono::nanoseconds>{seconds(4), seconds(29)}));
    EXPECT_EQ(retryNum_.load() - retriesBefore, 2);
    EXPECT_EQ(state_.FailedCount.load() - failedBefore, 3);
    EXPECT_EQ(spilledLines(dataDir()), c.spilled);
    EXPECT_EQ(queue_->ItemsLen(), 0u);
  }
  EXPECT_EQ(primary_.Attempts(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  std::string log = log_.Text();
  EXPECT_NE(log.find("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry  2"),
            std::string::npos);
  EXPECT_NE(log.find("[cache][sendData] resend disabled, batch of 5 values dropped"), std::string::npos);
}

TEST_F(FlusherTest, FewerThanTenFlushesNeverChangeTheBackOffState) {
  primary_.SetDefault(false);
  for (int i = 0; i < 9; ++i) {
    flush(1);
  }
  EXPECT_EQ(state_.ReqCount.load(), 9);
  // Nine flushes of three attempts give 27 failures; the counters are judged at the tenth flush.
  EXPECT_EQ(state_.FailedCount.load(), 27);
  EXPECT_EQ(state_.SleepTime.load(), 0);
  EXPECT_EQ(state_.StartSleepTime.load(), 0);
}

TEST_F(FlusherTest, TenFailingFlushesOpenA30SecondWindowThatSpillsWithoutAttempts) {
  Configure([](config::GlobalConfig& cfg) { cfg.resend->enabled = false; });
  primary_.SetDefault(false);
  int64_t tenthStart = 0;
  for (int i = 0; i < 10; ++i) {
    // The window runs from the start of the tenth flush, but that flush's own pauses of 4 and 29
    // seconds move the clock 33 seconds on, past the end of a 30 second window. The test therefore
    // sets the wall clock back to reach a moment inside it.
    tenthStart = clock_.WallSeconds();
    flush(1);
  }
  EXPECT_EQ(state_.SleepTime.load(), 30);
  EXPECT_EQ(state_.StartSleepTime.load(), tenthStart);
  EXPECT_EQ(state_.ReqCount.load(), 0);
  EXPECT_EQ(state_.FailedCount.load(), 0);

  // During the window: spilled at once, even with resend disabled.
  const std::size_t calls = primary_.Calls();
  clock_.SetWallSeconds(tenthStart + 29);
  flush(4);
  EXPECT_EQ(primary_.Calls(), calls);
  // The earlier failing flushes were dropped, resend being disabled, so these four lines come from
  // the window.
  EXPECT_EQ(spilledLines(dataDir()), 4u);

  // Run out: attempts again.
  clock_.SetWallSeconds(tenthStart + 30);
  flush(1);
  EXPECT_EQ(primary_.Calls(), calls + 3);
}

TEST_F(FlusherTest, WindowsGrowAfterEachAllFailingRoundAndCloseAfterASuccess) {
  primary_.SetDefault(false);
  // The counters start again at zero after a round, while the window length is kept and climbs one
  // step per failing round up to 300.
  for (int64_t expected : {30, 60, 120, 300, 300}) {
    // Ten flushes with attempts, past any window in force.
    clock_.Advance(seconds(state_.SleepTime.load()));
    for (int i = 0; i < 10; ++i) {
      flush(1);
    }
    EXPECT_EQ(state_.SleepTime.load(), expected);
  }
  clock_.Advance(seconds(300));
  // One success is enough: the first call gets through, the other nine flushes fail in all their
  // attempts, and the window still closes.
  primary_.Script({true});
  for (int i = 0; i < 10; ++i) {
    flush(1);
  }
  EXPECT_EQ(state_.SleepTime.load(), 0);
  EXPECT_EQ(state_.StartSleepTime.load(), 0);
}

TEST(BackoffTest, SleepTimeSteps) {
  EXPECT_EQ(SetSleepTime(0), 30);
  EXPECT_EQ(SetSleepTime(30), 60);
  EXPECT_EQ(SetSleepTime(60), 120);
  EXPECT_EQ(SetSleepTime(120), 300);
  EXPECT_EQ(SetSleepTime(300), 300);
  // The arguments are start, length and now, in seconds. A start or a length of 0 means no window,
  // and the end is exclusive: 100 + 30 covers 129 but not 130.
  EXPECT_FALSE(WindowInForce(0, 30, 10));
  EXPECT_FALSE(WindowInForce(100, 0, 110));
  EXPECT_TRUE(WindowInForce(100, 30, 129));
  EXPECT_FALSE(WindowInForce(100, 30, 130));
}

TEST_F(FlusherTest, TheGrayCopyFailsOverToItsOwnSpillAndCountsItsOwnRetries) {
  Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "on"; });
  gray_.SetDefault(false);
  flush(3);
  EXPECT_EQ(primary_.Calls(), 1u);
  EXPECT_EQ(gray_.Calls(), 3u);
  EXPECT_EQ(grayRetryNum_.load(), 2);
  EXPECT_EQ(retryNum_.load(), 0);
  EXPECT_EQ(spilledLines(grayDir()), 3u);
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
  EXPECT_NE(log_.Text().find("[grpc][sendData] sender to transfer gray failed, retry  0"), std::string::npos);
}

TEST_F(FlusherTest, TheGrayWindowSpillsWhileInForceAndSendsAgainOnceItRanOut) {
  Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "on"; });
  gray_.SetDefault(false);
  for (int i = 0; i < 10; ++i) {
    flush(1);
  }
  ASSERT_EQ(state_.SleepTimeGray.load(), 30);
  EXPECT_EQ(state_.SleepTime.load(), 0) << "the primary cluster took every batch";
  const int64_t opened = state_.StartSleepTimeGray.load();

  const std::size_t grayCalls = gray_.Calls();
  // The ten failed gray flushes have already spilled their values here, so the later counts are
  // taken against this baseline.
  const std::size_t spilledBefore = spilledLines(grayDir());
  clock_.SetWallSeconds(opened + 10);
  flush(2);
  EXPECT_EQ(gray_.Calls(), grayCalls);
  EXPECT_EQ(spilledLines(grayDir()), spilledBefore + 2);

  // Once the window has run out, gray copies reach the gray cluster again
  // instead of going to disk for ever.
  gray_.SetDefault(true);
  clock_.SetWallSeconds(opened + 31);
  flush(2);
  EXPECT_EQ(gray_.Calls(), grayCalls + 1);
  EXPECT_EQ(spilledLines(grayDir()), spilledBefore + 2);
}

TEST_F(FlusherTest, AStopDuringTheRetryPausesSpillsTheBatchAtOnce) {
  Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "on"; });
  env_.update = [this](const Batch& values, int attempt) {
    pauser_.Stop();  // the stop signal arrives during the first attempt
    return primary_.Call(values, attempt);
  };
  primary_.SetDefault(false);
  flush(6);
  // A stopped pauser ends the retries after attempt 0 without recording a pause. The gray cluster
  // is not tried, yet its copy is spilled as well, so both directories hold the six values.
  EXPECT_EQ(primary_.Attempts(), std::vector<int>{0});
  EXPECT_TRUE(Pauses().empty());
  EXPECT_EQ(gray_.Calls(), 0u);
  EXPECT_EQ(spilledLines(dataDir()), 6u);
  EXPECT_EQ(spilledLines(grayDir()), 6u);
  EXPECT_NE(log_.Text().find("agent stopping (retry given up): 6 of 6 values spilled to " + dataDir()),
            std::string::npos);
}

// Without resend nothing goes to disk: a flush cut short by the stop leaves
// its batch to the stop's last flush.
TEST_F(FlusherTest, AStopWithoutResendLeavesTheBatchToTheStop) {
  Configure([](config::GlobalConfig& cfg) {
    cfg.resend->enabled = false;
    cfg.transfer->gray = "on";
  });
  env_.update = [this](const Batch& values, int attempt) {
    pauser_.Stop();
    return primary_.Call(values, attempt);
  };
  primary_.SetDefault(false);
  flush(6);
  EXPECT_EQ(primary_.Attempts(), std::vector<int>{0});
  EXPECT_EQ(gray_.Calls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
  EXPECT_FALSE(std::filesystem::exists(grayDir()));
  EXPECT_EQ(queue_->ItemsLen(), 6u) << "the batch waits for the stop";
  // The values are still in the batch, so counting them as dropped here would count them twice if
  // the stop lost them.
  EXPECT_EQ(stats_.ResendDisabledDropNum.load(), 0);
}

}  // namespace
}  // namespace agent::cache::testing
