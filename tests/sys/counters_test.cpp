/*
 * Pins down the arithmetic on 64-bit counters at its edges: growth that is absent when a counter
 * went backwards, sums and products that stop at the top, and percentages cut to whole numbers.
 */
#include "sys/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace agent::sys {
namespace {

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CounterDelta, GrowthOrNoneWhenTheCounterWentBackwards) {
  struct Case {
    uint64_t newer, older;
    std::optional<uint64_t> want;
  } cases[] = {{10, 3, 7}, {3, 3, 0}, {3, 10, std::nullopt}, {kTop, 0, kTop}, {0, kTop, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(CounterDelta(c.newer, c.older), c.want) << c.newer << " " << c.older;
  }
}

// The growth is unsigned because it can exceed the signed range: kMax - kMin is 2^64 - 1, which is
// kTop, and kMax - (-1) is 2^63.
TEST(CounterDelta, SignedCountersOverTheWholeRange) {
  struct Case {
    int64_t newer, older;
    std::optional<uint64_t> want;
  } cases[] = {{10, 3, 7},
               {5, -3, 8},
               {-1, 0, std::nullopt},
               {kMax, kMin, kTop},
               {kMin, kMax, std::nullopt},
               {kMax, -1, uint64_t{1} << 63}};
  for (const Case& c : cases) {
    EXPECT_EQ(CounterDelta(c.newer, c.older), c.want) << c.newer << " " << c.older;
  }
}

TEST(Saturating, SumsAndProductsStayAtTheTop) {
  EXPECT_EQ(SaturatingAdd(2, 3), 5u);
  EXPECT_EQ(SaturatingAdd(kTop, 1), kTop);
  EXPECT_EQ(SaturatingAdd(kTop - 1, 1), kTop);
  EXPECT_EQ(SaturatingMul(1u << 20, 4096), uint64_t{1} << 32);
  // 2^32 squared is 2^64, one past the top, so the product stops at kTop.
  EXPECT_EQ(SaturatingMul(uint64_t{1} << 32, uint64_t{1} << 32), kTop);
  EXPECT_EQ(SaturatingMul(kTop, 0), 0u);
}

// 15 of 1000 is 1.5 percent, cut to 1, and a zero whole gives 0. For the largest parts, 100 times
// the part no longer fits 64 bits, yet kTop of kTop must still be 100.
TEST(TruncatedPercent, WholePercentTruncatedForAnyPart) {
  struct Case {
    uint64_t part, whole;
    double want;
  } cases[] = {{5, 1000, 0},
               {15, 1000, 1},
               {3, 0, 0},
               {kTop, kTop, 100},
               {kTop, 1, 1844674407370955161500.0},
               {uint64_t{1} << 61, 7, 32940614417338485028.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(TruncatedPercent(c.part, c.whole), c.want) << c.part << " " << c.whole;
  }
}

}  // namespace
}  // namespace agent::sys
