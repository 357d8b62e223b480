/*
 * Checks the reading of memory figures from a host's meminfo text. MemInfo opens the file and can
 * fail, whereas ParseMemInfo always returns a value in which keys that were not found stay zero.
 * Used swap is not read but computed from the total and the free amount.
 */
#include "sys/meminfo.h"

#include <gtest/gtest.h>

#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FixturePath;

TEST(MemInfo, ReadsTheWantedKeys) {
  Result<Mem> mem = MemInfo(FixtureHost("proc-mem-typical"));
  ASSERT_TRUE(mem.ok()) << mem.error().message;
  EXPECT_EQ(mem.value().MemTotal, 3000000u);
  EXPECT_EQ(mem.value().MemFree, 200000u);
  EXPECT_EQ(mem.value().MemAvailable, 1000000u);
  EXPECT_EQ(mem.value().Buffers, 50000u);
  EXPECT_EQ(mem.value().Cached, 600000u);
  EXPECT_EQ(mem.value().SwapTotal, 2000000u);
  EXPECT_EQ(mem.value().SwapFree, 500000u);
  // Derived: 2000000 - 500000.
  EXPECT_EQ(mem.value().SwapUsed, 1500000u);
}

// Only "Key: number unit" lines count; a repeated key keeps its last value.
TEST(MemInfo, SkipsLinesOfOtherShapes) {
  Result<Mem> mem = MemInfo(FixtureHost("proc-mem-odd-lines"));
  ASSERT_TRUE(mem.ok()) << mem.error().message;
  EXPECT_EQ(mem.value().MemTotal, 1000u);   // "MemTotal: 2000" has two words
  EXPECT_EQ(mem.value().MemFree, 400u);     // "MemFree: 100 kB trailing" has four
  EXPECT_EQ(mem.value().MemAvailable, 0u);  // only a line of five words
  EXPECT_EQ(mem.value().Buffers, 0u);       // not a number
  EXPECT_EQ(mem.value().Cached, 100u);
  EXPECT_EQ(mem.value().SwapTotal, 800u);
  EXPECT_EQ(mem.value().SwapFree, 600u);
  // Computed from the values that were kept, 800 - 600.
  EXPECT_EQ(mem.value().SwapUsed, 200u);
}

TEST(ParseMemInfo, EmptyOrForeignTextGivesZeros) {
  // "Active" has the right shape but is not a wanted key, so it changes nothing.
  Mem mem = ParseMemInfo("Active: 5 kB\nno colon here\n\n");
  EXPECT_EQ(mem.MemTotal, 0u);
  EXPECT_EQ(mem.SwapUsed, 0u);
}

TEST(ParseMemInfo, SwapFreeAboveTotalGivesNoUsedSwap) {
  // The fields are unsigned, so a plain 100 - 200 would wrap to a huge number; the result is held
  // at zero instead.
  Mem mem = ParseMemInfo("SwapTotal: 100 kB\nSwapFree: 200 kB\n");
  EXPECT_EQ(mem.SwapUsed, 0u);
}

TEST(MemInfo, MissingFileIsAnError) {
  Result<Mem> mem = MemInfo(FixtureHost("no-such-root"));
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().message, "open " + FixturePath("no-such-root") + "/proc/meminfo: No such file or directory");
}

}  // namespace
}  // namespace agent::sys
