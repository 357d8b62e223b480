/*
 * Runs a RotateLogger on real files in a temporary directory under a fake clock and checks which
 * lines ended up in which file. The fixture opens the logger, builds the expected names with
 * LogName and reads files back as bare message texts. Lines may reach the disk after Output has
 * returned, so the tests call Flush before they read a file or rely on its size. The restart tests
 * put files in place first and then look at the index a new logger picks.
 */
#include "log/rotate_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log/file_name.h"
#include "log/log.h"
#include "log_test_util.h"
#include "support/fake_clock.h"
#include "support/subprocess.h"

namespace agent::log {
namespace {

using agent::testing::FakeClock;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using testing::Exists;
using testing::LocalTime;
using testing::ReadLines;

const LocalDate kDay{2026, 12, 14};
const LocalDate kNextDay{2026, 12, 15};

class RotateLoggerTest : public ::testing::Test {
 protected:
  // A failed open is recorded by the EXPECT, which does not end the test, and gives nullptr; a
  // test that must stop there asserts on the pointer.
  std::shared_ptr<RotateLogger> OpenLogger(int64_t sizeBytes, Level level = kDebug) {
    Result<std::shared_ptr<RotateLogger>> logger = RotateLogger::Open(
        {.dir = dir_.path(), .prefix = "basalt_", .suffix = ".log", .sizeBytes = sizeBytes, .level = level}, clock_);
    EXPECT_TRUE(logger.ok()) << logger.error().message;
    return logger.ok() ? logger.value() : nullptr;
  }

  std::string Name(int64_t idx, const LocalDate& day = kDay) const {
    return LogName(dir_.path(), "basalt_", ".log", idx, day);
  }

  // Message text of each line of a file, header and tag removed.
  static std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> messages;
    for (const std::string& line : ReadLines(path)) {
      const size_t tag = line.find("] [");
      const size_t end = line.find(']', tag + 3);
      messages.push_back(end == std::string::npos ? line : line.substr(end + 1));
    }
    return messages;
  }

  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) {
      lines.push_back("line " + std::to_string(i));
    }
    return lines;
  }

  // Writes lines from..to; before each hundredth line waits for the earlier ones to
  // reach the disk, so the size check sees them.
  static void WriteLines(RotateLogger& logger, int from, int to) {
    for (int i = from; i <= to; ++i) {
      if (i % 100 == 0) {
        Flush();
      }
      ASSERT_TRUE(logger.Output(kInfo, "line " + std::to_string(i)));
    }
    Flush();
  }

  // Sets access and modification time to the same whole second, so files given one value tie
  // exactly.
  static void SetMtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  static void WriteFileOfSize(const std::string& path, size_t size) {
    // The temporary stream closes at the end of the statement, so the bytes are written before a
    // logger opens the file or SetMtime stamps it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  TempDir dir_;
  // Starts on kDay, the default date of Name. The logger goes on reading this clock after Open, so
  // a later SetWall changes the date it writes under.
  FakeClock clock_{LocalTime(2026, 12, 14, 9, 5, 3, 20)};
};

TEST_F(RotateLoggerTest, StartsAtIndexZeroAndWritesHeaderAndMessage) {
  auto logger = OpenLogger(1 << 20);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->CurrentName(), Name(0));
  EXPECT_EQ(logger->Index(), 0);
  ASSERT_TRUE(logger->Output(kInfo, "[main] start agent success"));
  Flush();
  // No space is put between the level tag and the message, and the 20 microseconds are padded to
  // six digits.
  EXPECT_EQ(ReadFile(Name(0)), "[2026-12-14 09:05:03.000020] [INFO][main] start agent success\n");
}

TEST_F(RotateLoggerTest, TrailingSlashAndMissingDirectories) {
  const std::string nested = dir_.path() + "/a/b/";
  auto logger = RotateLogger::Open({.dir = nested, .prefix = "p_", .suffix = ".txt", .sizeBytes = 10}, clock_);
  ASSERT_TRUE(logger.ok()) << logger.error().message;
  // The slash at the end of dir is not doubled, and the name is prefix, date 20261214, index 0 and
  // suffix with nothing in between.
  EXPECT_EQ(logger.value()->CurrentName(), dir_.path() + "/a/b/p_202612140.txt");
  EXPECT_TRUE(Exists(dir_.path() + "/a/b/p_202612140.txt"));
}

TEST_F(RotateLoggerTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  const std::string file = dir_.path() + "/plain";
  // A regular file where a parent directory is needed makes the mkdir fail.
  WriteFileOfSize(file, 1);
  auto logger = RotateLogger::Open({.dir = file + "/sub", .prefix = "p_", .suffix = ".log", .sizeBytes = 10}, clock_);
  ASSERT_FALSE(logger.ok());
  EXPECT_NE(logger.error().message.find("mkdir " + file), std::string::npos) << logger.error().message;
}

TEST_F(RotateLoggerTest, LinesBelowTheLevelAreNotWritten) {
  auto logger = OpenLogger(1 << 20, kWarn);
  for (int level : {kDebug, kInfo, kWarn, kError}) {
    // Output returns true for a dropped line too, so its result does not tell whether the line was
    // written.
    ASSERT_TRUE(logger->Output(level, "level " + std::to_string(level)));
  }
  logger->SetLevel(kError);
  ASSERT_TRUE(logger->Output(kWarn, "dropped"));
  ASSERT_TRUE(logger->Output(kError, "kept"));
  Flush();
  EXPECT_EQ(Messages(Name(0)), (std::vector<std::string>{"level 3", "level 4", "kept"}));
}

TEST_F(RotateLoggerTest, SwitchesOnlyAtTheHundredthLineOnceOverTheLimit) {
  auto logger = OpenLogger(1);
  WriteLines(*logger, 1, 250);
  EXPECT_EQ(Messages(Name(0)), Range(1, 99));
  EXPECT_EQ(Messages(Name(1)), Range(100, 199));
  EXPECT_EQ(Messages(Name(2)), Range(200, 250));
  EXPECT_EQ(logger->Index(), 2);
}

TEST_F(RotateLoggerTest, StaysOnTheFileBelowTheLimit) {
  auto logger = OpenLogger(1 << 20);
  WriteLines(*logger, 1, 250);
  EXPECT_EQ(Messages(Name(0)), Range(1, 250));
  EXPECT_FALSE(Exists(Name(1)));
}

TEST_F(RotateLoggerTest, LinesUnderTheLevelStillCountTowardsTheSizeCheck) {
  auto logger = OpenLogger(1, kError);
  ASSERT_TRUE(logger->Output(kError, "first"));
  // Puts "first" on the disk, so that the size check finds the file over its limit.
  Flush();
  for (int i = 2; i <= 99; ++i) {
    ASSERT_TRUE(logger->Output(kWarn, "filtered"));
  }
  // One written and 98 filtered lines came before, which makes this the hundredth call.
  ASSERT_TRUE(logger->Output(kError, "hundredth"));
  Flush();
  EXPECT_EQ(Messages(Name(0)), std::vector<std::string>{"first"});
  EXPECT_EQ(Messages(Name(1)), std::vector<std::string>{"hundredth"});
}

TEST_F(RotateLoggerTest, DayChangeMovesToTheNewDateAndKeepsTheIndex) {
  clock_.SetWall(LocalTime(2026, 12, 14, 23, 59, 59));
  auto logger = OpenLogger(1);
  WriteLines(*logger, 1, 100);  // the hundredth line moves to index 1
  ASSERT_EQ(logger->Index(), 1);

  clock_.SetWall(LocalTime(2026, 12, 15, 0, 0, 1));
  ASSERT_TRUE(logger->Output(kInfo, "after midnight"));
  Flush();
  EXPECT_EQ(logger->CurrentName(), Name(1, kNextDay));
  EXPECT_EQ(Messages(Name(1)), std::vector<std::string>{"line 100"});
  EXPECT_EQ(Messages(Name(1, kNextDay)), std::vector<std::string>{"after midnight"});
  EXPECT_FALSE(Exists(Name(0, kNextDay)));
  EXPECT_EQ(ReadLines(Name(1, kNextDay))[0].substr(0, 21), "[2026-12-15 00:00:01.");
}

TEST_F(RotateLoggerTest, ADeletedFileIsRecreatedByTheNextLine) {
  auto logger = OpenLogger(1 << 20);
  ASSERT_TRUE(logger->Output(kInfo, "before"));
  Flush();
  // An open descriptor outlives the unlink, so a logger that just went on writing to it would lose
  // the next line.
  ASSERT_EQ(::unlink(Name(0).c_str()), 0);
  ASSERT_TRUE(logger->Output(kInfo, "after"));
  Flush();
  EXPECT_EQ(Messages(Name(0)), std::vector<std::string>{"after"});
}

TEST_F(RotateLoggerTest, ADeletedFileIsRecreatedAlsoByAHundredthLine) {
  auto logger = OpenLogger(1 << 20);
  WriteLines(*logger, 1, 99);
  Flush();
  ASSERT_EQ(::unlink(Name(0).c_str()), 0);
  // Here the size check meets a missing file; the line must still land at index 0, not at the next
  // index.
  ASSERT_TRUE(logger->Output(kInfo, "hundredth"));
  Flush();
  EXPECT_EQ(Messages(Name(0)), std::vector<std::string>{"hundredth"});
}

TEST_F(RotateLoggerTest, ADeletedDirectoryIsRecreatedToo) {
  const std::string sub = dir_.path() + "/sub";
  auto logger =
      RotateLogger::Open({.dir = sub, .prefix = "basalt_", .suffix = ".log", .sizeBytes = 1 << 20}, clock_).value();
  Flush();
  std::filesystem::remove_all(sub);
  ASSERT_TRUE(logger->Output(kInfo, "back"));
  Flush();
  EXPECT_EQ(Messages(LogName(sub, "basalt_", ".log", 0, kDay)), std::vector<std::string>{"back"});
}

TEST_F(RotateLoggerTest, AFailedSwitchKeepsWritingTheOldFileAndTheRaisedIndex) {
  auto logger = OpenLogger(1);
  // A directory in the place of the next file makes its open fail.
  ASSERT_EQ(::mkdir(Name(1).c_str(), 0755), 0);
  WriteLines(*logger, 1, 210);
  EXPECT_EQ(Messages(Name(0)), Range(1, 199));
  EXPECT_EQ(Messages(Name(2)), Range(200, 210));
  EXPECT_EQ(logger->Index(), 2);
}

TEST_F(RotateLoggerTest, AStoppedLoggerRefusesLines) {
  auto logger = OpenLogger(1 << 20);
  ASSERT_TRUE(logger->Output(kInfo, "kept"));
  logger->Stop();
  EXPECT_FALSE(logger->Output(kError, "refused"));
  Flush();
  EXPECT_EQ(Messages(Name(0)), std::vector<std::string>{"kept"});
}

TEST_F(RotateLoggerTest, ManyThreadsAcrossManySwitchesLoseNoLine) {
  auto logger = OpenLogger(512);
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The result is not looked at here; a refused line would show up as a shortfall in the
        // counts below.
        logger->Output(kInfo, "t" + std::to_string(t) + " n" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  Flush();
  // The exact number of switches depends on how much has reached the disk at each check, so only a
  // lower bound is tested.
  EXPECT_GT(logger->Index(), 5);

  std::set<std::string> seen;
  size_t total = 0;
  for (int64_t idx = 0; idx <= logger->Index(); ++idx) {
    for (std::string& message : Messages(Name(idx))) {
      seen.insert(std::move(message));
      ++total;
    }
  }
  // The total shows lost lines and the set shows repeated ones: 4 threads with 3000 distinct texts
  // each make 12000 for both.
  EXPECT_EQ(total, size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

// A restart on the same day continues in the file written last.
class RestartTest : public RotateLoggerTest {
 protected:
  // Gives the index a fresh start picks, or -1 if the open failed. Opening also creates the chosen
  // file, which a later call in the same test can find.
  int64_t StartIndex(int64_t sizeBytes) {
    auto logger = OpenLogger(sizeBytes);
    return logger ? logger->Index() : -1;
  }
};

TEST_F(RestartTest, ContinuesInTheNewestFileByModificationTime) {
  const time_t now = ::time(nullptr);
  for (int idx : {0, 1, 2}) {
    WriteFileOfSize(Name(idx), 5);
  }
  // The times are set after all the writes, because writing a file stamps it with the current
  // time.
  SetMtime(Name(0), now - 20);
  SetMtime(Name(1), now - 10);  // newest, though not the highest index
  SetMtime(Name(2), now - 30);
  auto logger = OpenLogger(100);
  EXPECT_EQ(logger->Index(), 1);
  ASSERT_TRUE(logger->Output(kInfo, "appended"));
  Flush();
  const std::string content = ReadFile(Name(1));
  EXPECT_EQ(content.substr(0, 5), "xxxxx");  // appended, never truncated
  EXPECT_NE(content.find("[INFO]appended\n"), std::string::npos);
}

TEST_F(RestartTest, TakesTheNextIndexWhenTheNewestIsOverTheLimit) {
  struct Case {
    size_t size;
    int64_t idx;
  };
  // Only a size strictly above 100 moves on. The 101 case comes last because its start leaves file
  // 4 behind, which would affect a case after it.
  for (const Case c : {Case{99, 3}, Case{100, 3}, Case{101, 4}}) {
    WriteFileOfSize(Name(3), c.size);
    EXPECT_EQ(StartIndex(100), c.idx) << c.size;
    std::filesystem::remove(Name(3));
  }
}

TEST_F(RestartTest, OnEqualTimesTheNameListedLaterWins) {
  const time_t when = ::time(nullptr) - 100;
  WriteFileOfSize(Name(9), 1);
  WriteFileOfSize(Name(10), 1);
  SetMtime(Name(9), when);
  SetMtime(Name(10), when);
  // "…2026121410.log" sorts before "…202612149.log".
  EXPECT_EQ(StartIndex(100), 9);
}

TEST_F(RestartTest, ANewDayStartsAtIndexZero) {
  // Were the date ignored, this oversized file would lead to index 6.
  WriteFileOfSize(LogName(dir_.path(), "basalt_", ".log", 5, LocalDate{2026, 12, 13}), 1000);
  EXPECT_EQ(StartIndex(100), 0);
}

TEST_F(RestartTest, ANameWithoutAnIndexCountsAsZero) {
  WriteFileOfSize(dir_.path() + "/basalt_20261214.log", 10);
  EXPECT_EQ(StartIndex(100), 0);
  // Clears the index 0 file of the first start, so that it cannot be taken as the newest one.
  std::filesystem::remove(Name(0));
  // Over the limit it still moves on, to index 1.
  WriteFileOfSize(dir_.path() + "/basalt_20261214.log", 1000);
  EXPECT_EQ(StartIndex(100), 1);
}

}  // namespace
}  // namespace agent::log
