#include "cache/receive_data.h"
#include "proto/orvane3.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace agent::cache {
namespace {

MetricValuePtr Value(const std::string& metric, double v = 0) {
  auto p = std::make_shared<MetricValue>();
  p->set_metric(metric);
  p->set_value(v);
  return p;
}

// Waits (briefly polling) until `n` producers are parked inside AddData.
void WaitBlocked(const ReceiveData& q, size_t n) {
  while (q.BlockedProducers() != n) std::this_thread::yield();
}

TEST(ReceiveDataTest, ValuesComeOutInTheOrderTheyWentIn) {
  auto q = NewReceiveData(8);
  EXPECT_EQ(q->Capacity(), 8u);
  std::vector<MetricValuePtr> put;
  for (int i = 0; i < 8; ++i) {
    put.push_back(Value("m" + std::to_string(i)));
    q->AddData(put.back());
  }
  EXPECT_EQ(q->QueueLen(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q->Take(), put[i]);  // the same shared value, not a copy
  EXPECT_EQ(q->QueueLen(), 0u);
}

TEST(ReceiveDataTest, FullQueueBlocksUntilTheConsumerTakesOne) {
  auto q = NewReceiveData(2);
  q->AddData(Value("a"));
  q->AddData(Value("b"));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q->AddData(Value("c"));
    done = true;
  });
  WaitBlocked(*q, 1);
  EXPECT_FALSE(done);
  EXPECT_EQ(q->QueueLen(), 2u);
  EXPECT_EQ(q->Take()->metric(), "a");
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(q->QueueLen(), 2u);
  EXPECT_EQ(q->Take()->metric(), "b");
  EXPECT_EQ(q->Take()->metric(), "c");
}

// A cycle's values put at once come out in order and wait for room as single
// puts do: into a queue with room for all, one that fills up on the way, and
// a hand-over without buffer.
TEST(ReceiveDataTest, AddAllPutsInOrderAndWaitsForRoomOnTheWay) {
  for (int capacity : {16, 3, 0}) {
    SCOPED_TRACE(capacity);
    auto q = NewReceiveData(capacity);
    std::vector<MetricValuePtr> expected;
    if (capacity > 0) {
      // Already waiting: the cycle goes behind it.
      expected.push_back(Value("before"));
      q->AddData(expected.back());
    }
    std::vector<MetricValuePtr> cycle;
    for (int i = 0; i < 6; ++i) cycle.push_back(Value("m" + std::to_string(i)));
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    std::thread producer([&] { q->AddAll(cycle); });
    std::vector<MetricValuePtr> taken;
    while (taken.size() < expected.size()) taken.push_back(q->Take());
    producer.join();
    EXPECT_EQ(taken, expected);  // the same shared values, in order
    EXPECT_FALSE(q->TryTake().has_value());
  }
}

TEST(ReceiveDataTest, CapacityZeroHandsOverTheVeryValue) {
  auto q = NewReceiveData(0);
  EXPECT_EQ(q->Capacity(), 0u);
  auto first = Value("first");
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q->AddData(first);
    done = true;
  });
  WaitBlocked(*q, 1);
  EXPECT_FALSE(done);
  EXPECT_EQ(q->QueueLen(), 0u);  // nothing is buffered
  EXPECT_EQ(q->Take(), first);
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(q->TryTake().has_value());
}

TEST(ReceiveDataTest, CapacityZeroReleasesEachProducerOnlyForItsOwnValue) {
  auto q = NewReceiveData(0);
  std::atomic<int> done{0};
  std::thread a([&] {
    q->AddData(Value("a"));
    ++done;
  });
  WaitBlocked(*q, 1);
  std::thread b([&] {
    q->AddData(Value("b"));
    ++done;
  });
  WaitBlocked(*q, 2);
  EXPECT_EQ(q->Take()->metric(), "a");
  a.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(q->BlockedProducers(), 1u);
  EXPECT_EQ(q->Take()->metric(), "b");
  b.join();
  EXPECT_EQ(done, 2);
}

TEST(ReceiveDataTest, ManyProducersKeepTheirOwnOrder) {
  for (int capacity : {0, 1, 16}) {
    auto q = NewReceiveData(capacity);
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) q->AddData(Value(std::to_string(p), i));
      });
    }
    std::map<std::string, double> last;
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto v = q->Take();
      auto it = last.find(v->metric());
      if (it != last.end()) {
        EXPECT_GT(v->value(), it->second) << "capacity " << capacity;
      }
      last[v->metric()] = v->value();
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(last.size(), static_cast<size_t>(kProducers));
    for (const auto& [producer, value] : last) EXPECT_EQ(value, kEach - 1);
  }
}

TEST(ReceiveDataTest, StopTakesEndsATakeThatWaitsWithoutATimeLimit) {
  auto q = NewReceiveData(1);
  q->AddData(Value("x"));
  auto first = q->TakeUntilStopped();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->metric(), "x");

  std::thread stopper([&] { q->StopTakes(); });
  EXPECT_FALSE(q->TakeUntilStopped().has_value());
  stopper.join();
  EXPECT_FALSE(q->TakeFor(std::chrono::hours(1)).has_value()) << "at once once stopped";
  // Values that are there are still handed out.
  q->AddData(Value("y"));
  auto late = q->TakeUntilStopped();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*late)->metric(), "y");
}

TEST(ReceiveDataTest, TakeWithoutWaitingAndWithATimeLimit) {
  auto q = NewReceiveData(1);
  EXPECT_FALSE(q->TryTake().has_value());
  EXPECT_FALSE(q->TakeFor(std::chrono::milliseconds(1)).has_value());
  q->AddData(Value("x"));
  auto got = q->TakeFor(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->metric(), "x");

  std::thread late([&] { q->AddData(Value("y")); });
  auto waited = q->TakeFor(std::chrono::seconds(30));
  late.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ((*waited)->metric(), "y");
}

TEST(ReceiveDataTest, DrainTakesEverythingAndReleasesWaitingProducers) {
  for (int capacity : {0, 2}) {
    auto q = NewReceiveData(capacity);
    std::vector<std::thread> producers;
    const int n = capacity + 2;
    for (int i = 0; i < capacity; ++i) q->AddData(Value("buffered"));
    for (int i = 0; i < 2; ++i) {
      producers.emplace_back([&] { q->AddData(Value("waiting")); });
      WaitBlocked(*q, static_cast<size_t>(i + 1));
    }
    std::vector<MetricValuePtr> rest = q->Drain();
    // With a buffer the waiting producers refill it once it is drained.
    for (auto& t : producers) t.join();
    std::vector<MetricValuePtr> refilled = q->Drain();
    rest.insert(rest.end(), refilled.begin(), refilled.end());
    while (auto v = q->TryTake()) rest.push_back(*v);
    EXPECT_EQ(rest.size(), static_cast<size_t>(n)) << "capacity " << capacity;
    EXPECT_EQ(q->BlockedProducers(), 0u);
  }
}

// The stop's Close: every value put before it comes out of it, the producers
// caught waiting (for room, or for their hand-over) put the rest of their
// cycle, and nothing gets in afterwards, so nothing can be left behind.
TEST(ReceiveDataTest, CloseTakesEveryValuePutAndRefusesLaterPuts) {
  for (int capacity : {0, 2}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto q = NewReceiveData(capacity);
    for (int i = 0; i < capacity; ++i) q->AddData(Value("buffered"));
    // A cycle of three values that finds the queue full (or nobody taking).
    std::atomic<size_t> cyclePut{SIZE_MAX};
    std::thread cycle([&] { cyclePut = q->AddAll({Value("c1"), Value("c2"), Value("c3")}); });
    WaitBlocked(*q, 1);

    std::vector<MetricValuePtr> rest = q->Close();
    cycle.join();
    // A hand-over cycle gives up after the value the close took; a buffered
    // one was already inside and puts all three.
    const size_t expectedCycle = capacity == 0 ? 1 : 3;
    EXPECT_EQ(cyclePut.load(), expectedCycle);
    EXPECT_EQ(rest.size(), static_cast<size_t>(capacity) + expectedCycle);
    EXPECT_EQ(q->PutCount(), rest.size()) << "every value put came out of the close";
    EXPECT_EQ(q->BlockedProducers(), 0u);

    EXPECT_FALSE(q->AddData(Value("late")));
    EXPECT_EQ(q->AddAll({Value("late"), Value("later")}), 0u);
    EXPECT_EQ(q->QueueLen(), 0u);
    EXPECT_FALSE(q->TryTake().has_value());
    EXPECT_TRUE(q->Close().empty()) << "a second close finds nothing";
  }
}

TEST(ReceiveDataTest, NegativeLengthIsAHandOver) { EXPECT_EQ(NewReceiveData(-3)->Capacity(), 0u); }

TEST(ReceiveDataTest, BatchAppendsAndIsHandedOutUnderItsLock) {
  auto q = NewReceiveData(4);
  EXPECT_EQ(q->ItemsLen(), 0u);
  auto a = Value("a");
  EXPECT_EQ(q->AppendItem(a), 1u);
  EXPECT_EQ(q->AppendItem(Value("b")), 2u);
  EXPECT_EQ(q->ItemsLen(), 2u);
  {
    auto lock = q->LockItems();
    EXPECT_EQ(q->Items(lock).front(), a);
    auto batch = q->TakeItems(lock);
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_TRUE(q->Items(lock).empty());
  }
  EXPECT_EQ(q->ItemsLen(), 0u);
}

TEST(ReceiveDataTest, AddDataIsNotHeldBackByAFlushInProgress) {
  auto q = NewReceiveData(4);
  auto lock = q->LockItems();  // a flush holds the batch lock
  q->AddData(Value("a"));
  EXPECT_EQ(q->Take()->metric(), "a");
}

}  // namespace
}  // namespace agent::cache
