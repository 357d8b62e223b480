// The counters of values that failed, went to a spill file or came back from
// one, as the exposition of the agent's statistics reads them.

#include <gtest/gtest.h>

#include <filesystem>

#include "cache/flusher.h"
#include "cache/resender.h"
#include "delivery_fixture.h"

namespace agent::cache::testing {
namespace {

// Wires a Flusher and a Resender to the same environment and mark map, so that a batch can fail,
// be spilled and be resent while one set of counters records it.
class ValueCountersTest : public DeliveryTest {
 protected:
  ValueCountersTest()
      : queue_(NewReceiveData(100)),
        states_(clock_),
        spill_(env_, states_),
        flusher_(env_, *queue_, spill_, state_),
        resender_(env_, states_, latest_) {}

  // Hands the values straight to the flusher, without going through queue_, and sends them at
  // once, so the counters are settled when it returns.
  void flush(std::size_t n) {
    for (const auto& v : Values(n)) {
      flusher_.appendData(v);
    }
    flusher_.sendData();
  }

  // Declaration order matters: the flusher and the resender are constructed with the members above
  // them.
  std::shared_ptr<ReceiveData> queue_;
  FileStateMap states_;
  SpillWriter spill_;
  DeliveryState state_;
  Flusher flusher_;
  std::atomic<int64_t> latest_{0};
  Resender resender_;
};

TEST_F(ValueCountersTest, AFailedBatchCountsAsFailedAndSpilledAndItsResendAsResent) {
  primary_.SetDefault(false);
  flush(5);
  EXPECT_EQ(stats_.TransferFailedNum.load(), 5);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 5);
  EXPECT_EQ(stats_.ResentNum.load(), 0);

  flush(3);  // appended to the same spill file
  EXPECT_EQ(stats_.TransferFailedNum.load(), 8);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 8);

  primary_.SetDefault(true);
  // 1800 seconds put the file well past its split time; while it is young the resender would leave
  // it to the writer.
  clock_.Advance(std::chrono::seconds(3600 / 2));
  resender_.Pass(dataDir(), Direction::kPrimary);
  EXPECT_EQ(stats_.ResentNum.load(), 8);
  EXPECT_EQ(stats_.TransferGrayFailedNum.load(), 0);
}

TEST_F(ValueCountersTest, ADeliveredBatchCountsNothingAndADroppedOneNoSpill) {
  flush(4);
  EXPECT_EQ(stats_.TransferFailedNum.load(), 0);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 0);

  // With resending off, a failed batch is dropped instead of spilled: its 4 values count both as
  // failed and as dropped.
  Configure([](config::GlobalConfig& cfg) { cfg.resend->enabled = false; });
  primary_.SetDefault(false);
  flush(4);
  EXPECT_EQ(stats_.TransferFailedNum.load(), 4);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 0);
  EXPECT_EQ(stats_.ResendDisabledDropNum.load(), 4);
}

TEST_F(ValueCountersTest, AGrayFailureCountsOnTheGrayCounter) {
  Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "gray-ns"; });
  // Only the gray target fails. The primary delivery succeeds, so its failure counter stays at 0,
  // yet the 2 values are still spilled.
  gray_.SetDefault(false);
  flush(2);
  EXPECT_EQ(stats_.TransferFailedNum.load(), 0);
  EXPECT_EQ(stats_.TransferGrayFailedNum.load(), 2);
  EXPECT_EQ(stats_.SpillWrittenNum.load(), 2);
}

}  // namespace
}  // namespace agent::cache::testing
