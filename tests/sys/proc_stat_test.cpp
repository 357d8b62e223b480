#include "sys/proc_stat.h"

#include <gtest/gtest.h>

#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::LogReader;

TEST(CurrentProcStat, ReadsCpuLinesAndCounters) {
  Result<ProcStat> read = CurrentProcStat(FixtureHost("proc-stat-basic/s0"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  const ProcStat& stat = read.value();
  ASSERT_EQ(stat.Cpus.size(), 2u);
  const CpuUsage& cpu0 = stat.Cpus.at("cpu0");
  EXPECT_EQ(cpu0.User, 1000u);
  EXPECT_EQ(cpu0.System, 100u);
  EXPECT_EQ(cpu0.Idle, 5000u);
  EXPECT_EQ(cpu0.Iowait, 300u);
  EXPECT_EQ(cpu0.SoftIrq, 50u);
  EXPECT_EQ(cpu0.Total, 6450u);
  EXPECT_EQ(stat.Ctxt, 987654u);
  EXPECT_EQ(stat.Processes, 4321u);
  EXPECT_EQ(stat.ProcsRunning, 2u);
  EXPECT_EQ(stat.ProcsBlocked, 1u);
}

// Guest and guest-nice time are already part of user and nice; the total
// counts them once more, as it always has.
TEST(ParseProcStat, TotalCountsEveryNumericColumn) {
  ProcStat stat = ParseProcStat("cpu3 1 2 3 4 5 6 7 8 9 10\ncpu 1\ncp 5 5\n");
  const CpuUsage& cpu3 = stat.Cpus.at("cpu3");
  EXPECT_EQ(cpu3.Steal, 8u);
  EXPECT_EQ(cpu3.Guest, 9u);
  EXPECT_EQ(cpu3.Total, 55u);
  EXPECT_EQ(stat.Cpus.at("cpu").Total, 1u);
  EXPECT_EQ(stat.Cpus.count("cp"), 0u);

  // A sum past the top of the range stays there instead of wrapping to a
  // small total, which would read as a counter that went backwards.
  stat = ParseProcStat("cpu0 18446744073709551615 2 3\n");
  EXPECT_EQ(stat.Cpus.at("cpu0").Total, 18446744073709551615u);
}

TEST(ParseProcStat, NonNumericColumnIsSkippedWithoutShiftingTheOthers) {
  LogReader logs;
  Result<ProcStat> read = CurrentProcStat(FixtureHost("proc-stat-bad-column"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  const ProcStat& stat = read.value();
  const CpuUsage& cpu0 = stat.Cpus.at("cpu0");
  EXPECT_EQ(cpu0.User, 100u);
  EXPECT_EQ(cpu0.Nice, 0u);
  EXPECT_EQ(cpu0.System, 300u);
  EXPECT_EQ(cpu0.Idle, 400u);
  EXPECT_EQ(cpu0.Guest, 900u);
  EXPECT_EQ(cpu0.Total, 5300u);
  EXPECT_EQ(stat.Cpus.at("cpu").Total, 5300u);  // the one-word "cpu" line is skipped
  EXPECT_EQ(stat.Ctxt, 0u);
  EXPECT_EQ(stat.Processes, 12u);
  EXPECT_EQ(stat.ProcsRunning, 0u);
  EXPECT_EQ(logs.Count("[WARN][funcs][parseCpuFields] strconv.ParseUint failed: strconv.ParseUint: parsing \"x\": "
                       "invalid syntax"),
            2);
}

TEST(CurrentProcStat, UnreadableFileIsLoggedAndReturned) {
  LogReader logs;
  Result<ProcStat> stat = CurrentProcStat(FixtureHost("no-such-root"));
  ASSERT_FALSE(stat.ok());
  const std::string error = "open " + FixturePath("no-such-root") + "/proc/stat: No such file or directory";
  EXPECT_EQ(stat.error().message, error);
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: " + error));
}

}  // namespace
}  // namespace agent::sys
