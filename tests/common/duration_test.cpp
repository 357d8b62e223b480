/*
 * Checks that a configured number of seconds is capped at kMaxConfiguredSeconds and otherwise
 * kept, and that the cap leaves room for clock arithmetic in nanoseconds.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace agent {
namespace {

using std::chrono::seconds;

// 36028797018963968 is 2^55. Times 10^9, which is 2^9 * 5^9, it is a multiple of 2^64, so
// unchecked 64-bit nanoseconds would wrap to 0. Negative values have no floor and come back
// unchanged.
TEST(ConfiguredSecondsTest, SaturatesAboveTheCeilingAndKeepsEverythingElse) {
  constexpr int64_t kMax = kMaxConfiguredSeconds.count();
  struct Case {
    const char* name;
    int64_t configured;
    int64_t want;
  } cases[] = {
      {"largest integer", std::numeric_limits<int64_t>::max(), kMax},
      {"retention beyond the nanosecond clock", 15000000000, kMax},
      {"interval whose nanoseconds wrap", 36028797018963968, kMax},
      {"one above the ceiling", kMax + 1, kMax},
      {"the ceiling", kMax, kMax},
      {"a week", 604800, 604800},
      {"one", 1, 1},
      {"zero", 0, 0},
      {"minus one", -1, -1},
      {"smallest integer", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfiguredSeconds(c.configured), seconds(c.want));
  }
}

TEST(ConfiguredSecondsTest, TheCeilingFitsTheClocksInNanoseconds) {
  // Converted to nanoseconds and added to a clock reading, the longest value
  // still gives a deadline after now and an age limit before it.
  std::chrono::nanoseconds longest = ConfiguredSeconds(std::numeric_limits<int64_t>::max());
  // Signed 64-bit nanoseconds reach about 292 years, and the system clock has already used the
  // time since 1970, so the ceiling must fit into what remains.
  auto now = std::chrono::system_clock::now();
  EXPECT_GT(now + longest, now);
  EXPECT_LT(now - longest, now);
  auto monotonic = std::chrono::steady_clock::now();
  EXPECT_GT(monotonic + longest, monotonic);
}

}  // namespace
}  // namespace agent
