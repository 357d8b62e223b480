/*
 * Tests a cache whose entries expire a fixed time after their last Set and are removed later, at a
 * separate purge period. The constructor takes the lifetime, the purge period and a clock, which
 * the tests move by hand.
 */
#include "common/expiring_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(ExpiringCache, AnEntryLivesItsTimeAfterTheLastSet) {
  testing::FakeClock clock;
  ExpiringCache<std::string, int> cache(hours(1), hours(2), clock);
  cache.Set("a", 1);
  clock.Advance(minutes(59));
  EXPECT_EQ(cache.Get("a"), 1);
  cache.Set("a", 2);  // renews the expiry
  clock.Advance(minutes(59));
  EXPECT_EQ(cache.Get("a"), 2);
  // Exactly 60 minutes after the second Set the entry is gone: the end of the lifetime is
  // exclusive.
  clock.Advance(minutes(1));
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_FALSE(cache.Contains("a"));
  EXPECT_FALSE(cache.Contains("never set"));
  // Getting does not renew.
  cache.Set("b", 3);
  clock.Advance(minutes(30));
  EXPECT_TRUE(cache.Contains("b"));
  clock.Advance(minutes(30));
  EXPECT_FALSE(cache.Contains("b"));
}

TEST(ExpiringCache, ExpiredEntriesAreDroppedOnlyAtThePurgePeriod) {
  testing::FakeClock clock;
  ExpiringCache<int, bool> cache(hours(1), hours(2), clock);
  cache.Set(1, true);
  cache.Set(2, true);
  clock.Advance(minutes(90));
  // Set at minute 90, entry 3 lives until minute 150, so the purge at minute 120 takes only 1 and
  // 2.
  cache.Set(3, true);
  EXPECT_EQ(cache.Size(), 3u);  // 1 and 2 expired, not yet purged
  clock.Advance(minutes(30));   // the purge falls due at 2 hours
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Contains(3));
  cache.Delete(3);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, ConcurrentSettersAndReaders) {
  testing::FakeClock clock;
  ExpiringCache<int, int> cache(hours(1), minutes(1), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        cache.Set(t * 1000 + i, i);
        EXPECT_EQ(cache.Get(t * 1000 + i), i);
        // Each thread advances the clock 10 times, 40 seconds in all. That is below both the
        // one-minute purge period and the lifetime, and the threads' keys do not overlap, so all
        // 4000 entries must remain.
        if (i % 100 == 0) clock.Advance(std::chrono::seconds(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Size(), 4000u);
}

}  // namespace
}  // namespace agent
