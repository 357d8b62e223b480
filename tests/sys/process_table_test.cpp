#include "sys/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fake_clock.h"
#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;

TEST(ReadProcessSnapshot, EveryProcessOnceWithBootTimeAndMemTotal) {
  FakeClock clock;
  Result<ProcessSnapshot> read = ReadProcessSnapshot(FixtureHost("proc-processes"), clock);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const ProcessSnapshot& s = read.value();
  std::vector<int32_t> pids;
  for (const ProcessRow& row : s.Rows) pids.push_back(row.Pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 3, 4, 100, 110, 120, 130, 140, 150}));
  EXPECT_EQ(s.Rows[4].Stat.value().Comm, "nginx");
  EXPECT_EQ(s.Rows[4].Stat.value().RssPages, 2560u);
  EXPECT_EQ(s.Rows[4].Cmdline.value(), (std::vector<std::string>{"/usr/sbin/nginx", "-g", "daemon off;"}));
  EXPECT_TRUE(s.Rows[1].Cmdline.value().empty());  // kthreadd
  EXPECT_EQ(s.BootTime.value(), 1700000000u);
  EXPECT_EQ(s.MemTotalKb.value(), 1000000u);
  EXPECT_EQ(s.TakenAt, clock.Monotonic());
  EXPECT_FALSE(ReadProcessSnapshot(FixtureHost("no-such-tree"), clock).ok());
}

// A process that ends between the listing and its reads keeps its row with
// the "gone" error; unreadable boot time and memory total are errors of the
// reading's own, not a failed reading.
TEST(ReadProcessSnapshot, UnreadableFilesAreErrorsOfTheirFields) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("process-table-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "7");
  std::filesystem::create_directories(root / "8");
  std::ofstream(root / "7/stat") << "7 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 0 0\n";
  std::ofstream(root / "stat") << "cpu 1 2 3\n";     // no btime line
  std::ofstream(root / "meminfo") << "MemFree: 5 kB\n";  // no MemTotal
  FakeClock clock;
  Result<ProcessSnapshot> read = ReadProcessSnapshot(HostPaths{root.string(), "/sys", "/"}, clock);
  std::filesystem::remove_all(root);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.value().Rows.size(), 2u);
  EXPECT_TRUE(read.value().Rows[0].Stat.ok());
  EXPECT_FALSE(read.value().Rows[0].Cmdline.ok());
  EXPECT_TRUE(ProcessGone(read.value().Rows[1].Stat.error())) << read.value().Rows[1].Stat.error().message;
  EXPECT_TRUE(ProcessGone(read.value().Rows[1].Cmdline.error()));
  EXPECT_FALSE(read.value().BootTime.ok());
  EXPECT_EQ(read.value().MemTotalKb.error().message, "MemTotal is 0 in meminfo");
}

// Callers within the window share one reading; the next reading keeps the
// one before it for the CPU use between the two. A recent reading may be up
// to twice the window old.
TEST(ProcessTable, SharesOneReadingPerWindowAndKeepsThePreviousOne) {
  FakeClock clock;
  ProcessTable table(FixtureHost("proc-processes"), clock, std::chrono::seconds(5));
  Result<ProcessReading> first = table.Current();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().Before, nullptr);
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(table.Current().value().Now, first.value().Now);
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(table.Recent().value().Now, first.value().Now);  // 7 s old, within twice the window
  Result<ProcessReading> second = table.Current();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value().Now, first.value().Now);
  EXPECT_EQ(second.value().Before, first.value().Now);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_NE(table.Recent().value().Now, second.value().Now);

  ProcessTable missing(FixtureHost("no-such-tree"), clock, std::chrono::seconds(5));
  EXPECT_FALSE(missing.Current().ok());
  EXPECT_FALSE(missing.Recent().ok());
}

}  // namespace
}  // namespace agent::sys
