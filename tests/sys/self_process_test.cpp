/*
 * Checks SelfProcess, which reports the CPU share, memory, start time and thread count of the
 * running process. The exact numbers come from a temporary proc tree and a fake wall clock. An
 * empty tree then shows the errors, and the real /proc is held to bounds only.
 */
#include "sys/self_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/fake_clock.h"
#include "support/subprocess.h"

namespace agent::sys {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

// A proc tree with one process started 50 seconds after a boot at 1.7e9.
class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two entries under task make two threads. The thread field of self/stat says 7, so the
    // expected 2 shows that ThreadNum counts these directories.
    std::filesystem::create_directories(dir_.Join("self/task/4242"));
    std::filesystem::create_directories(dir_.Join("self/task/4243"));
    WriteFile(dir_.Join("stat"), "cpu 1 2 3\nbtime 1700000000\n");
    // SelfProcess is given no units, so the files are written in the host's own. At 100 ticks a
    // second that is 300 + 100 busy ticks and a start at tick 5000.
    const int64_t ticks = sysconf(_SC_CLK_TCK);
    // utime + stime = 4 seconds, start 50 seconds after boot.
    WriteFile(dir_.Join("self/stat"), "4242 (agent) S 1 4242 4242 0 -1 0 0 0 0 0 " + std::to_string(3 * ticks) + " " +
                                          std::to_string(ticks) + " 0 0 20 0 7 0 " + std::to_string(50 * ticks) +
                                          " 1 0 0");
    // One page more than 5 MiB, with 4096-byte pages 1280 + 1 = 1281. The result is in whole MiB,
    // so the extra page must not show.
    WriteFile(dir_.Join("self/statm"),
              "9000 " + std::to_string((5 << 20) / sysconf(_SC_PAGESIZE) + 1) + " 100 1 0 2 0");
  }
  TempDir dir_;
  agent::testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'050 + 200))};
};

TEST_F(FixtureProc, ReadingsComeFromTheStatFiles) {
  SelfProcess self(dir_.path(), clock_);
  EXPECT_DOUBLE_EQ(self.GetCPUPercent().value(), 2.0);  // 4 CPU seconds in 200
  EXPECT_EQ(self.GetMemUsage().value(), 5);
  EXPECT_EQ(self.GetCreateTime().value(), std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'050)));
  EXPECT_EQ(self.ThreadNum().value(), 2);
}

TEST_F(FixtureProc, AClockBeforeTheStartGivesNoShare) {
  // This lies even before the boot time, so the process's age is negative; the share must be 0,
  // not a negative number.
  clock_.SetWallSeconds(1'600'000'000);
  EXPECT_EQ(SelfProcess(dir_.path(), clock_).GetCPUPercent().value(), 0.0);
}

TEST(SelfProcess, MissingFilesAreErrors) {
  TempDir dir;
  SelfProcess self(dir.path());
  EXPECT_FALSE(self.GetCPUPercent().ok());
  EXPECT_FALSE(self.GetMemUsage().ok());
  EXPECT_FALSE(self.GetCreateTime().ok());
  EXPECT_FALSE(self.ThreadNum().ok());
}

TEST(SelfProcess, TheRealProcessReadsSensibly) {
  SelfProcess self;
  EXPECT_GT(self.GetMemUsage().value(), 0);
  EXPECT_GE(self.ThreadNum().value(), 1);
  const auto start = self.GetCreateTime().value();
  EXPECT_LE(start, std::chrono::system_clock::now());
  // Assumes that the test process has been running for less than an hour.
  EXPECT_GT(start, std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_GE(self.GetCPUPercent().value(), 0.0);
}

}  // namespace
}  // namespace agent::sys
