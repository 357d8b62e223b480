/*
 * Checks log clean-up at two levels: ParseLogFileName is called directly on a table of names,
 * while CleanLogPass runs on real files in a temporary directory. Each pass test publishes
 * settings through Configure, creates files with Make, runs the pass and compares the names left
 * behind. Two rules are exercised: keep the N = logtotalsize / logsize highest-ranked files, and
 * remove files older than logretention. Most tests set one rule wide enough to stay idle, so that
 * a missing file points to the other.
 */
#include "cron/clean_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// The first eight digits after the prefix are the date and the remaining ones the index, compared
// as numbers: 2026121412 gives {20261214, 12}, and 007 gives 7. A name that does not fit
// completely yields nullopt.
TEST(ParseLogFileNameTest, DateAndIndexAfterThePrefix) {
  struct Case {
    const char* name;
    std::optional<LogFileRank> want;
  };
  const Case cases[] = {
      {"basalt_202612140.log", LogFileRank{20261214, 0}},
      {"basalt_2026121412.log", LogFileRank{20261214, 12}},
      {"basalt_20261214007.log", LogFileRank{20261214, 7}},
      {"basalt_20261214.log", std::nullopt},  // no index
      {"basalt_2026121.log", std::nullopt},
      {"basalt_2026121a1.log", std::nullopt},
      {"basalt_202612141.log.gz", std::nullopt},
      {"basalt_202612141.txt", std::nullopt},
      {"basalt_-20261214.log", std::nullopt},
      {"basalt_20261214123456789012345678901234.log", std::nullopt},  // index out of range
      {"other_202612141.log", std::nullopt},
      {"fatal.log", std::nullopt},
      {"basalt_.log", std::nullopt},
      {"basalt_1202612140.log", std::nullopt},  // prefix "basalt_1": no month 21
      {"basalt_202613140.log", std::nullopt},
      {"basalt_202612000.log", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogFileName(c.name, "basalt_", ".log"), c.want) << c.name;
  EXPECT_EQ(ParseLogFileName("a202612143-agent.txt", "a", "-agent.txt"), (LogFileRank{20261214, 3}));
  EXPECT_EQ(ParseLogFileName("a202612143", "a", ""), (LogFileRank{20261214, 3}));
}

class CleanLogTest : public ::testing::Test {
 protected:
  config::Source config_;
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a mutable buffer rather than a temporary
    // path's string.
    std::string pattern = (fs::temp_directory_path() / "cleanlog-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    Configure("basalt_", 500, 50, 7 * 24 * 3600);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Publishes a completely new record, so a test may call it again to replace the defaults from
  // SetUp; an empty logdir selects the test's own directory.
  void Configure(const std::string& prefix, int64_t total, int64_t size, int64_t retention,
                 const std::string& logdir = "") {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->log = config::LogSection{};
    cfg->log->logdir = logdir.empty() ? dir_.string() : logdir;
    cfg->log->logprefix = prefix;
    cfg->log->logtotalsize = total;
    cfg->log->logsize = size;
    cfg->log->logretention = retention;
    config_.Set(cfg);
  }

  // A file last written `age` before the fake clock's now.
  void Make(const std::string& name, std::chrono::seconds age = std::chrono::seconds(60)) {
    // The temporary stream closes at the end of this statement; a later flush would overwrite the
    // write time set next.
    std::ofstream(dir_ / name) << "x";
    fs::last_write_time(dir_ / name, std::chrono::file_clock::from_sys(clock_.Now() - age));
  }

  // Lists a single level, directories included; the set makes comparisons independent of the order
  // in which the file system returns entries.
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  testing::FakeClock clock_;
};

// All twelve files have the same write time, so the index has to decide: 0 and 1 go, 2 to 11 stay.
TEST_F(CleanLogTest, KeepsTheNewestNOfTheAgentsFiles) {
  // N = 500 / 50 = 10 of twelve consecutive files.
  for (int i = 0; i < 12; ++i) Make("basalt_20261214" + std::to_string(i) + ".log");
  testing::LogReader log;
  CleanLogPass(config_, clock_);
  auto files = Files();
  EXPECT_EQ(files.size(), 10u);
  EXPECT_EQ(files.count("basalt_202612140.log"), 0u);
  EXPECT_EQ(files.count("basalt_202612141.log"), 0u);
  EXPECT_EQ(files.count("basalt_202612142.log"), 1u);
  EXPECT_EQ(files.count("basalt_2026121411.log"), 1u);
  EXPECT_TRUE(
      log.Contains("[INFO][cron][CleanLog] remove log " + (dir_ / "basalt_202612140.log").string() + " success\n"))
      << log.Text();
}

TEST_F(CleanLogTest, RanksByDateThenIndexAcrossTheMonthBoundary) {
  Configure("basalt_", 100, 50, 7 * 24 * 3600);  // N = 2
  Make("basalt_2026113039.log", hours(3));
  Make("basalt_2026113040.log", hours(2));
  Make("basalt_2026120141.log", hours(1));  // the index runs on over midnight
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_2026113040.log", "basalt_2026120141.log"}));

  // A restart on a new day begins at index 0 and still ranks above the old day.
  Make("basalt_202612020.log");
  // Now {20261130, 40} drops out: {20261202, 0} outranks {20261201, 41} because the date is
  // compared before the index.
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_2026120141.log", "basalt_202612020.log"}));
}

TEST_F(CleanLogTest, OtherNamesAreNeverRankedAndNothingOutsideThePrefixIsTouched) {
  Configure("basalt_", 50, 50, 3600);  // N = 1
  Make("basalt_202612140.log");
  Make("basalt_202612141.log");
  Make("basalt_notes.txt");
  Make("basalt_202612141.log.gz");
  Make("fatal.log", hours(24 * 400));
  Make("other_202612140.log", hours(24 * 400));
  // Its name parses as {20261213, 9}, below the one file kept, and it is older than the retention
  // of an hour. It would fall to either rule if directories were not passed over.
  fs::create_directory(dir_ / "basalt_202612139.log");
  fs::last_write_time(dir_ / "basalt_202612139.log", std::chrono::file_clock::from_sys(clock_.Now() - hours(48)));
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_202612141.log", "basalt_notes.txt", "basalt_202612141.log.gz",
                                            "fatal.log", "other_202612140.log", "basalt_202612139.log"}));
}

// A retention beyond the clock's range once wrapped around into the future
// and deleted every log file at start-up.
TEST_F(CleanLogTest, RetentionBeyondTheClockKeepsEveryFile) {
  // As 64-bit nanoseconds, 15000000000 s would be 1.5e19, above the maximum of about 9.2e18. N is
  // 10, so the count rule cannot remove either file.
  Configure("basalt_", 500, 50, 15000000000);
  Make("basalt_202612140.log", hours(24 * 400));
  Make("basalt_202612141.log");
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_202612140.log", "basalt_202612141.log"}));
}

TEST_F(CleanLogTest, RetentionBelowAnHourIsRaisedToAnHourInTheRecord) {
  // With the limit raised from 60 s to 3600 s, 59 minutes survives and 61 does not.
  Configure("basalt_", 500, 50, 60);
  Make("basalt_202612140.log", minutes(61));
  Make("basalt_old_name", minutes(90));  // the age rule applies to every file of the prefix
  Make("basalt_202612141.log", minutes(59));
  Make("basalt_202612142.log", minutes(2));
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_202612141.log", "basalt_202612142.log"}));
  EXPECT_EQ(config_.Get()->Log().logretention, 3600);
}

TEST_F(CleanLogTest, LogSizeZeroLeavesOnlyTheAgeRule) {
  // A size of zero must not reach the division. All 30 recent files stay although N was 10 by
  // default, and the one aged 8 days exceeds the 7-day retention.
  Configure("basalt_", 500, 0, 7 * 24 * 3600);
  for (int i = 0; i < 30; ++i) Make("basalt_20261214" + std::to_string(i) + ".log");
  Make("basalt_202612010.log", hours(24 * 8));
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files().size(), 30u);
}

TEST_F(CleanLogTest, TotalBelowOneFileStillKeepsTheFileBeingWritten) {
  // Integer division gives 10 / 50 = 0, yet the highest-ranked file has to remain.
  Configure("basalt_", 10, 50, 7 * 24 * 3600);  // N = 0
  Make("basalt_202612140.log");
  Make("basalt_202612141.log");
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files(), (std::set<std::string>{"basalt_202612141.log"}));
}

TEST_F(CleanLogTest, EmptyPrefixDeletesNothing) {
  // Either rule would have work here: N is 1 for two files, and both are 30 days old against a
  // retention of 60 s.
  Configure("", 50, 50, 60);
  Make("basalt_202612140.log", hours(24 * 30));
  Make("basalt_202612141.log", hours(24 * 30));
  CleanLogPass(config_, clock_);
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(config_.Get()->Log().logretention, 60);  // the pass ends before the raise
}

TEST_F(CleanLogTest, MissingDirectoryIsLoggedAndThePassEnds) {
  Configure("basalt_", 50, 50, 3600, (dir_ / "missing").string());
  testing::LogReader log;
  CleanLogPass(config_, clock_);
  EXPECT_TRUE(log.Contains("[ERROR][cron][CleanLog] read log dir failed: ")) << log.Text();
}

TEST_F(CleanLogTest, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  fs::create_directory(dir_ / "logs");
  Configure("basalt_", 50, 50, 3600, "logs");
  Make("logs/basalt_202612140.log");
  Make("logs/basalt_202612141.log");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the checks and
  // before TearDown removes dir_.
  fs::current_path(dir_);
  CleanLogPass(config_, clock_);
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "basalt_202612140.log"));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "basalt_202612141.log"));
}

}  // namespace
}  // namespace agent::cron
