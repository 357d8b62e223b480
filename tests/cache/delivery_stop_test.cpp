#include "cache/delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "delivery_fixture.h"

namespace agent::cache::testing {
namespace {

using std::chrono::seconds;

class DeliveryStopTest : public DeliveryTest {
 protected:
  std::size_t spilledLines(const std::string& dir) {
    std::size_t lines = 0;
    for (const auto& name : Entries(dir)) {
      lines += Lines(dir + "/" + name).size();
    }
    return lines;
  }
};

TEST_F(DeliveryStopTest, QueuedAndBatchedValuesAreSpilledForTheNextRun) {
  Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "on"; });
  auto queue = NewReceiveData(100);
  {
    Delivery delivery(env_, queue);
    for (const auto& v : Values(3, "batched")) {
      delivery.flusher().appendData(v);
    }
    for (const auto& v : Values(5, "queued")) {
      queue->AddData(v);
    }
    EXPECT_EQ(delivery.Stop(seconds(5)), 8);
    EXPECT_EQ(delivery.Stop(seconds(5)), 0) << "a second stop has nothing left to do";
  }
  EXPECT_EQ(spilledLines(dataDir()), 8u);
  EXPECT_EQ(spilledLines(grayDir()), 8u);
  EXPECT_EQ(primary_.Calls() + gray_.Calls(), 0u);
  EXPECT_NE(log_.Text().find("[cache][StopDelivery] 8 values (5 queued, 3 batched) spilled to " + dataDir()),
            std::string::npos);

  // The next run resends them once the files are old enough.
  clock_.Advance(seconds(61));
  Pauser nextRun([this](std::chrono::nanoseconds d) { clock_.Advance(d); });
  DeliveryEnv nextEnv = env_;
  nextEnv.pauser = &nextRun;
  FileStateMap states(clock_);
  std::atomic<int64_t> latest{0};
  Resender(nextEnv, states, latest).Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(primary_.Delivered().size(), 8u);
  EXPECT_TRUE(Entries(dataDir()).empty());
}

TEST_F(DeliveryStopTest, AFlushInProgressGivesUpItsRetriesAndSpillsItsBatch) {
  auto queue = NewReceiveData(100);
  Configure([](config::GlobalConfig& cfg) { cfg.package->size = 4; });
  std::atomic<bool> called{false};
  env_.update = [&](const Batch& values, int attempt) -> Status {
    primary_.Call(values, attempt);
    called.store(true);
    // SIGTERM arrives while the transfer call is under way.
    while (!pauser_.Stopping()) {
      std::this_thread::yield();
    }
    return Error{"transfer down"};
  };
  Delivery delivery(env_, queue);
  for (const auto& v : Values(6)) {
    queue->AddData(v);
  }
  delivery.StoreMetricValue(100);
  while (!called.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(delivery.Stop(seconds(5)), 2) << "the values behind the flushed batch";
  EXPECT_EQ(primary_.Attempts(), std::vector<int>{0});
  EXPECT_EQ(spilledLines(dataDir()), 6u) << "the flushed batch and the values behind it";
  std::string log = log_.Text();
  EXPECT_NE(log.find("agent stopping (retry given up): 4 of 4 values spilled"), std::string::npos);
  EXPECT_NE(log.find("[cache][StopDelivery] 2 values"), std::string::npos);
}

// A collection cycle waiting for room in a full queue when the stop comes
// still has its values kept: the stop closes the queue, lets the cycle put
// the rest and spills it all, instead of releasing the cycle into a queue
// nobody reads any more.
TEST_F(DeliveryStopTest, ACycleWaitingForRoomAtTheStopIsSpilledWhole) {
  auto queue = NewReceiveData(2);
  Delivery delivery(env_, queue);
  for (const auto& v : Values(2, "queued")) {
    queue->AddData(v);
  }
  std::thread cycle([&] { EXPECT_EQ(queue->AddAll(Values(3, "cycle")), 3u); });
  while (queue->BlockedProducers() == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(delivery.Stop(seconds(5)), 5);
  cycle.join();
  EXPECT_EQ(spilledLines(dataDir()), 5u);
  EXPECT_EQ(queue->PutCount(), 5u);
  EXPECT_EQ(queue->AddAll(Values(1, "late")), 0u) << "nothing enters once the stop has taken the queue";
  EXPECT_EQ(stats_.StopLostNum.load(), 0);
}

// A spill that fails at the stop counts its values as lost once, not once as
// a failed spill and again as lost at the stop.
TEST_F(DeliveryStopTest, AFailedSpillAtTheStopCountsEachValueLostOnce) {
  WriteFile(dataDir(), "a file where the spill directory should be");
  auto queue = NewReceiveData(100);
  Delivery delivery(env_, queue);
  for (const auto& v : Values(4)) {
    queue->AddData(v);
  }
  EXPECT_EQ(delivery.Stop(seconds(5)), 0);
  EXPECT_EQ(stats_.SpillLostNum.load() + stats_.StopLostNum.load(), 4);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 0);
  EXPECT_NE(log_.Text().find("[cache][StopDelivery] 0 of 4 values spilled to " + dataDir() + ", 4 lost"),
            std::string::npos)
      << log_.Text();
}

// The consumer sleeps until a value comes, without waking to look for a stop:
// the stop itself ends its wait.
TEST_F(DeliveryStopTest, AConsumerWaitingForValuesEndsAtTheStop) {
  auto queue = NewReceiveData(100);
  {
    Delivery delivery(env_, queue);
    delivery.StoreMetricValue(100);
    queue->AddData(Values(1).front());
    while (queue->QueueLen() > 0) {
      std::this_thread::yield();
    }
    // Taken: the consumer is past its start pause and waits for the next one.
    EXPECT_EQ(delivery.Stop(seconds(5)), 1);
  }  // joins the consumer
  EXPECT_EQ(spilledLines(dataDir()), 1u);
}

TEST_F(DeliveryStopTest, WithoutASpillDirectoryTheStopLogsWhatIsLostOnce) {
  Configure([](config::GlobalConfig& cfg) { cfg.resend->datadir = ""; });
  auto queue = NewReceiveData(100);
  Delivery delivery(env_, queue);
  for (const auto& v : Values(4)) {
    queue->AddData(v);
  }
  EXPECT_EQ(delivery.Stop(seconds(5)), 0);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[cache][StopDelivery] resend.datadir is empty: 4 values lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("spilled"), std::string::npos) << log;
  EXPECT_EQ(stats_.StopLostNum.load(), 4);
}

// With resend disabled the operator asked for no spill files: the queued and
// batched values get one last flush, and what it cannot deliver is lost,
// counted and logged in one line.
TEST_F(DeliveryStopTest, WithoutResendTheStopFlushesOnceAndCountsTheRestAsLost) {
  Configure([](config::GlobalConfig& cfg) {
    cfg.resend->enabled = false;
    cfg.package->size = 3;
  });
  primary_.SetDefault(true);
  env_.update = [this](const Batch& values, int attempt) {
    // The second chunk of three does not get through.
    const bool second = primary_.Calls() == 1;
    primary_.Call(values, attempt);
    return second ? Status(Error{"transfer down"}) : Status{};
  };
  auto queue = NewReceiveData(100);
  Delivery delivery(env_, queue);
  for (const auto& v : Values(2, "batched")) {
    delivery.flusher().appendData(v);
  }
  for (const auto& v : Values(5, "queued")) {
    queue->AddData(v);
  }
  EXPECT_EQ(delivery.Stop(seconds(5)), 4);
  EXPECT_FALSE(std::filesystem::exists(dataDir())) << "no spill file without resend";
  EXPECT_EQ(primary_.Calls(), 3u) << "chunks of package.size values, one attempt each";
  EXPECT_EQ(stats_.StopLostNum.load(), 3);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[cache][StopDelivery] resend disabled: 4 of 7 values delivered by the last flush, 3 lost"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("spilled"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::cache::testing
