/*
 * Tests two random number helpers: RandInt draws from 0 up to but not including its bound,
 * RandomBetween includes both ends. Each is checked for an even spread, for odd bounds and for use
 * from several threads at once.
 */
#include "common/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(RandIntTest, DrawsUniformlyBelowN) {
  constexpr int kN = 10;
  constexpr int kDraws = 20000;
  std::array<int, kN> counts{};
  for (int i = 0; i < kDraws; ++i) {
    int value = RandInt(kN);
    // Both range checks come before the value is used as an index, and a failed one ends the test,
    // so counts is not accessed out of range.
    ASSERT_GE(value, 0);
    ASSERT_LT(value, kN);
    ++counts[value];
  }
  // 2000 expected per value; a fair draw stays far inside these bounds
  // (about 7 standard deviations), a skewed or stuck generator does not.
  for (int value = 0; value < kN; ++value) {
    EXPECT_GT(counts[value], 1700) << "value " << value;
    EXPECT_LT(counts[value], 2300) << "value " << value;
  }
}

TEST(RandIntTest, SmallAndInvalidBounds) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(RandInt(1), 0);
  }
  // No value lies below a bound of zero or less, so 0 is returned instead.
  EXPECT_EQ(RandInt(0), 0);
  EXPECT_EQ(RandInt(-5), 0);
}

TEST(RandIntTest, ConcurrentCallersStayInRange) {
  // The threads only count bad values in an atomic; the total is read after all of them have been
  // joined.
  std::atomic<int> outOfRange{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&outOfRange] {
      for (int i = 0; i < 5000; ++i) {
        int value = RandInt(33);
        if (value < 0 || value >= 33) {
          ++outOfRange;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(outOfRange.load(), 0);
}

TEST(RandomBetweenTest, StaysWithinInclusiveBounds) {
  struct Case {
    int64_t lo, hi;
  };
  // The full 64-bit range holds 2^64 values, one more than an unsigned 64-bit count can express:
  // hi - lo + 1 wraps to 0. Ranges such as 7..7 leave a single possible result.
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{0, 999}, Case{-5, 5}, Case{7, 7}, Case{INT64_MIN, INT64_MAX}}) {
    for (int i = 0; i < 2000; ++i) {
      const int64_t value = RandomBetween(c.lo, c.hi);
      ASSERT_GE(value, c.lo) << c.lo << ".." << c.hi;
      ASSERT_LE(value, c.hi) << c.lo << ".." << c.hi;
    }
  }
}

TEST(RandomBetweenTest, ReversedBoundsGiveTheLowerOne) {
  EXPECT_EQ(RandomBetween(0, -1), 0);
  // The first argument comes back even where it is the greater number.
  EXPECT_EQ(RandomBetween(10, 3), 10);
}

TEST(RandomBetweenTest, ReachesBothEndsUniformly) {
  constexpr int kDraws = 20000;
  // One counter for each value from 0 to 9. If the upper end were left out, counts[9] would stay 0
  // and miss the lower limit.
  std::array<int, 10> counts{};
  for (int i = 0; i < kDraws; ++i) {
    ++counts[static_cast<size_t>(RandomBetween(0, 9))];
  }
  // 2000 expected per value; about 7 standard deviations either side.
  for (size_t value = 0; value < counts.size(); ++value) {
    EXPECT_GT(counts[value], 1700) << "value " << value;
    EXPECT_LT(counts[value], 2300) << "value " << value;
  }
}

TEST(RandomBetweenTest, ConcurrentCallersStayInRange) {
  std::atomic<int> outOfRange{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&outOfRange] {
      for (int i = 0; i < 5000; ++i) {
        // A range across zero, 33 values wide, so that negative results are covered too.
        const int64_t value = RandomBetween(-3, 29);
        if (value < -3 || value > 29) {
          ++outOfRange;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(outOfRange.load(), 0);
}

}  // namespace
}  // namespace agent
