/*
 * Moves values through a receive queue, a consumer and a flusher, and checks when the batch they
 * form is sent. Consume takes queued values into the batch, which goes out when it reaches the
 * package size, while the batch timer sends whatever has gathered at a fixed period. Senders are
 * fakes and pauses advance a fake clock, so periods and the start pause cost no real time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "cache/batch_timer.h"
#include "cache/consumer.h"
#include "common/timer_service.h"
#include "delivery_fixture.h"

namespace agent::cache::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ConsumerTest : public DeliveryTest {
 protected:
  ConsumerTest() : states_(clock_), spill_(env_, states_) {}

  // Builds a fresh queue and the objects that refer to it, in dependency order. The configuration,
  // states_ and the counters in state_ carry over from one call to the next.
  void useQueue(int64_t capacity) {
    queue_ = NewReceiveData(capacity);
    flusher_ = std::make_unique<Flusher>(env_, *queue_, spill_, state_);
    consumer_ = std::make_unique<Consumer>(env_, *queue_, *flusher_);
    timer_ = std::make_unique<BatchTimer>(env_, *queue_, *flusher_);
  }

  FileStateMap states_;
  SpillWriter spill_;
  DeliveryState state_;
  std::shared_ptr<ReceiveData> queue_;
  std::unique_ptr<Flusher> flusher_;
  std::unique_ptr<Consumer> consumer_;
  std::unique_ptr<BatchTimer> timer_;
};

TEST_F(ConsumerTest, TheBatchIsFlushedWhenItReachesThePackageSize) {
  struct Case {
    int64_t size;
    std::vector<std::size_t> calls;
  };
  // Seven values at size 3 flush after the third and the sixth and leave one behind. Size 0
  // behaves like size 1: one call per value, nothing left.
  const Case cases[] = {{3, {3, 3}}, {1, {1, 1, 1, 1, 1, 1, 1}}, {0, {1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    useQueue(100);
    FakeSender sender;
    // Set after useQueue, this still takes effect because the flusher reads env_ when it sends.
    // The lambda refers to this round's sender, so no flush may happen once the round is over.
    env_.update = [&sender](const Batch& values, int attempt) { return sender.Call(values, attempt); };
    Configure([&](config::GlobalConfig& cfg) { cfg.package->size = c.size; });
    for (const auto& v : Values(7)) {
      queue_->AddData(v);
    }
    ASSERT_TRUE(consumer_->Consume(100, milliseconds(100)));
    EXPECT_EQ(sender.Sizes(), c.calls);
    EXPECT_EQ(queue_->ItemsLen(), c.size == 3 ? 1u : 0u);
  }
  EXPECT_FALSE(consumer_->Consume(100, milliseconds(1))) << "nothing waiting";
}

TEST_F(ConsumerTest, AValueTakenFromAQueueThatIsStillFullIsDiscarded) {
  auto discards = [this] {
    std::string log = log_.Text();
    std::size_t n = 0;
    for (auto at = log.find("receiveQueue len exceed!"); at != std::string::npos;
         at = log.find("receiveQueue len exceed!", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t before = discards();
  // The discard limit is the 3 passed to Consume, not the capacity of 10. The takes leave 3, 2, 1
  // and 0 values behind, and just the first of these reaches the limit.
  useQueue(10);
  Batch values = Values(4);
  for (const auto& v : values) {
    queue_->AddData(v);
  }
  // Taken one by one, the first take leaves three values, the configured
  // length: that value is discarded, the others are kept.
  EXPECT_TRUE(consumer_->Consume(3, milliseconds(100)));
  EXPECT_EQ(discards() - before, 1u);
  EXPECT_EQ(stats_.QueueFullDropNum.load(), 1) << "a discarded value is counted";
  auto lock = queue_->LockItems();
  const Batch& batch = queue_->Items(lock);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], values[1]);
  EXPECT_EQ(batch[2], values[3]);
}

TEST_F(ConsumerTest, AZeroQueueLengthHandsValuesOverWithoutDiscardingThem) {
  useQueue(0);
  std::thread producer([&] {
    for (const auto& v : Values(3)) {
      queue_->AddData(v);
    }
  });
  // One Consume may take several values, so the loop also ends once the batch holds three; another
  // call would wait for a value that does not come.
  for (int i = 0; i < 3 && queue_->ItemsLen() < 3; ++i) {
    ASSERT_TRUE(consumer_->Consume(0, seconds(5)));
  }
  producer.join();
  EXPECT_EQ(queue_->ItemsLen(), 3u);
}

TEST_F(ConsumerTest, TheConsumerStartsAfterARandomPauseOfUpToNineSecondsAndEndsAtStop) {
  useQueue(100);
  Configure([](config::GlobalConfig& cfg) { cfg.package->size = 2; });
  queue_->AddData(Value("a", 1, kStartSecond));
  queue_->AddData(Value("b", 2, kStartSecond));
  // Run works on the test's own thread and returns after a stop, so the stop is raised from inside
  // the flush that the two queued values trigger at size 2.
  env_.update = [this](const Batch& values, int attempt) {
    pauser_.Stop();
    return primary_.Call(values, attempt);
  };
  ::testing::internal::CaptureStdout();
  consumer_->Run(100);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[cache][PackageDataTimer] start consumer data.\n");
  EXPECT_EQ(Pauses().front(), seconds(9));
  EXPECT_EQ(RandArgs().front(), 10);
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{2});
}

TEST(BatchTimerTest, TicksKeepTheirPhaseAndMissedOnesAreDropped) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{seconds(1000)};
  struct Case {
    TP due;
    TP now;
    TP next;
  };
  const Case cases[] = {
      {t0, t0, t0 + seconds(10)},                             // on time
      {t0, t0 + seconds(3), t0 + seconds(10)},                // a short flush
      {t0, t0 + seconds(25), t0 + seconds(30)},               // two ticks fell during a long flush
      {t0, t0 + seconds(30), t0 + seconds(40)},               // exactly on a later tick
      {t0 + seconds(10), t0 + seconds(3), t0 + seconds(10)},  // not due yet
  };
  for (const Case& c : cases) {
    // Ticks stay on multiples of the period counted from due. With due at 0 and now at 25, ticks
    // 10 and 20 are passed over and 30 is next; at exactly 30 the answer is 40.
    EXPECT_EQ(NextTickAfter(c.due, c.now, seconds(10)), c.next);
  }
  EXPECT_EQ(PackagePeriod(7), seconds(7));
  EXPECT_EQ(PackagePeriod(0), seconds(kDefaultPackageFrequency));
  EXPECT_EQ(PackagePeriod(-3), seconds(kDefaultPackageFrequency));
}

TEST_F(ConsumerTest, ATickFlushesAPartialBatchAndAnEmptyBatchMakesNoCall) {
  useQueue(100);
  timer_->Tick();
  EXPECT_EQ(primary_.Calls(), 0u);
  flusher_->appendData(Value("a", 1, kStartSecond));
  timer_->Tick();
  EXPECT_EQ(primary_.Sizes(), std::vector<std::size_t>{1});
}

TEST_F(ConsumerTest, TheTimerFlushesEveryPeriodAndFallsBackToFiveSecondsForANonPositiveOne) {
  struct Case {
    int64_t frequency;
    seconds firstFlush;
  };
  for (const Case& c : {Case{10, seconds(10)}, Case{0, seconds(5)}, Case{-1, seconds(5)}}) {
    SCOPED_TRACE(c.frequency);
    useQueue(100);
    TimerService timers(clock_, std::chrono::nanoseconds(0));
    Pauser pauser([this](std::chrono::nanoseconds d) { clock_.Advance(d); });
    env_.pauser = &pauser;
    env_.timers = &timers;
    // Runs the job inline, so a flush has finished when RunDue returns and flushedAt needs no
    // lock.
    env_.run = [](std::function<void()> job) { job(); };
    const auto start = clock_.Monotonic();
    std::vector<seconds> flushedAt;
    env_.update = [&](const Batch& values, int) -> Status {
      flushedAt.push_back(std::chrono::duration_cast<seconds>(clock_.Monotonic() - start));
      return {};
    };
    timer_->Start(c.frequency);
    // A value arrives before every wake-up of the timer.
    while (flushedAt.size() < 2) {
      if (queue_->ItemsLen() == 0) {
        flusher_->appendData(Value("again", 1, kStartSecond));
      }
      // The first pass finds nothing due and reports the first tick. The clock then jumps exactly
      // there, so a frequency of 10 flushes at 10 and 20 seconds, and 0 or -1 at 5 and 10.
      const std::optional<TimerService::TimePoint> next = timers.RunDue();
      ASSERT_TRUE(next.has_value());
      clock_.Advance(*next - clock_.Monotonic());
    }
    EXPECT_EQ(flushedAt, (std::vector<seconds>{c.firstFlush, 2 * c.firstFlush}));
    // Once the agent stops the ticks end.
    pauser.Stop();
    EXPECT_FALSE(timers.RunDue().has_value());
    // timers and pauser are locals of this round, so env_ must let go of them before they are
    // destroyed.
    env_.timers = nullptr;
    env_.pauser = &pauser_;
  }
  EXPECT_NE(log_.Text().find("[cache][PackageDataTimer] package.frequency is 0, not a positive number of seconds: "
                             "flushing every 5 seconds"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::cache::testing
