// The process-wide agent log and the process logger, as the rest of the agent uses them.

#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log/file_name.h"
#include "log_test_util.h"
#include "support/subprocess.h"

namespace agent::log {
namespace {

using agent::testing::TempDir;
using testing::Exists;
using testing::ReadAllLines;
using testing::ReadLines;

// Builds the path with the same LogName the logger's naming rests on, for the local day at the
// moment of the call; index 0 stands for the first file of the day.
std::string TodayName(const std::string& dir, const std::string& prefix, int64_t idx) {
  return LogName(dir, prefix, ".log", idx, ToLocalDate(std::chrono::system_clock::now()));
}

// Death tests run in a re-executed copy of this program (the only safe way with
// writer threads about), which runs the test body again: the child takes the parent's
// directory from the environment instead of making one of its own.
class SharedTempDir {
 public:
  // The parent finds the variable unset, makes the directory and exports its path. The child
  // inherits the environment, so it only borrows the path and leaves owned_ empty.
  SharedTempDir() {
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    owned_ = std::make_unique<TempDir>();
    path_ = owned_->path();
    ::setenv(kVariable, path_.c_str(), 1);
  }
  // Only the owner clears the variable, so that the next test in this process makes a new
  // directory instead of taking this path for an inherited one.
  ~SharedTempDir() {
    if (owned_) {
      ::unsetenv(kVariable);
    }
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "AGENT_LOG_TEST_DIR";
  std::unique_ptr<TempDir> owned_;
  std::string path_;
};

class AgentLogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Constructed with the fixture, so the path is exported before EXPECT_EXIT starts the child.
  SharedTempDir dir_;
};

// The child changes directory first because the default log directory is the relative "log". It
// leaves through _Exit, which runs no destructors, so the lines must be in the file once Flush
// returns. The parent then reads them from there.
TEST_F(AgentLogDeathTest, LoggingBeforeInitCreatesTheDefaultLoggerAtDebugLevel) {
  // A fresh process: the logger must not exist yet.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.path().c_str()) != 0) std::_Exit(2);
        INFOF("[main] first %d", 1);
        DEBUGF("[main] debug too");
        DEBUG("plain", 2);
        Flush();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = ReadLines(TodayName(dir_.path() + "/log", "basalt_", 0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] [INFO][main] first 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] [DEBUG][main] debug too"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] [DEBUG]plain 2"), std::string::npos) << lines[2];
}

TEST_F(AgentLogDeathTest, AnUnusableDirectoryEndsTheProcessWith255) {
  // A regular file where a parent directory is needed makes mkdir fail with "Not a directory" for
  // every user, whereas a test built on permissions would not fail for root.
  const std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the message goes to standard output; the matcher reads standard error
        InitLogger(file + "/sub", "", "", 0, "");
      },
      ::testing::ExitedWithCode(255), "\nInit Logger fail: mkdir .*/plain: Not a directory\n");
}

// The child never calls Flush, so the 3000 lines are complete only if PFATAL drains the agent log
// before it ends the process.
TEST_F(AgentLogDeathTest, FatalFirstWritesWhatTheAgentLogHolds) {
  EXPECT_EXIT(
      {
        InitLogger(dir_.path(), "fatal_", ".log", 50, "INFO");
        for (int i = 0; i < 3000; ++i) {
          INFOF("line %d", i);
        }
        PFATAL("stop");
      },
      ::testing::ExitedWithCode(1), "stop");
  EXPECT_EQ(ReadLines(TodayName(dir_.path(), "fatal_", 0)).size(), 3000u);
}

// The logger belongs to the whole process and outlives a single test, so each test calls
// InitLogger first to point it at its own directory.
class AgentLogTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AgentLogTest, DefaultsForPrefixSuffixAndSize) {
  InitLogger(dir_.path(), "", "", 0, "");
  INFOF("x");
  Flush();
  EXPECT_TRUE(Exists(TodayName(dir_.path(), "basalt_", 0)));
}

TEST_F(AgentLogTest, LevelNamesDecideWhatIsWritten) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  };
  // Small letters come from the printf-style macros and capitals from the argument-joining ones,
  // so both families must obey the level. An empty name means debug here, whereas ParseLevel turns
  // an empty name into info.
  const Case cases[] = {
      {"DEBUG", {"[DEBUG]d", "[DEBUG]D", "[INFO]i", "[INFO]I", "[WARN]w", "[WARN]W", "[ERROR]e", "[ERROR]E"}},
      {"", {"[DEBUG]d", "[DEBUG]D", "[INFO]i", "[INFO]I", "[WARN]w", "[WARN]W", "[ERROR]e", "[ERROR]E"}},
      {"info", {"[INFO]i", "[INFO]I", "[WARN]w", "[WARN]W", "[ERROR]e", "[ERROR]E"}},
      {"WARN", {"[WARN]w", "[WARN]W", "[ERROR]e", "[ERROR]E"}},
      {"Warn", {"[INFO]i", "[INFO]I", "[WARN]w", "[WARN]W", "[ERROR]e", "[ERROR]E"}},  // mixed case is info
      {"error", {"[ERROR]e", "[ERROR]E"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A prefix of its own gives each case a separate file, so lines written under an earlier level
    // cannot show up in the comparison.
    const std::string prefix = "level" + std::to_string(n++) + "_";
    InitLogger(dir_.path(), prefix, ".log", 1, c.level);
    DEBUGF("d");
    DEBUG("D");
    INFOF("i");
    INFO("I");
    WARNF("w");
    WARN("W");
    ERRORF("e");
    ERROR("E");
    Flush();
    std::vector<std::string> written;
    for (const std::string& line : ReadLines(TodayName(dir_.path(), prefix, 0))) {
      // Skipping two characters from "] [" lands on the bracket of the tag, so "...000000]
      // [INFO]i" is cut to "[INFO]i".
      written.push_back(line.substr(line.find("] [") + 2));
    }
    EXPECT_EQ(written, c.written) << '"' << c.level << '"';
  }
}

TEST_F(AgentLogTest, SetLogLevelChangesTheCurrentLogger) {
  InitLogger(dir_.path(), "set_", ".log", 1, "DEBUG");
  // The level changes in place: no InitLogger follows, so both kept lines end up in the same file,
  // in the order they were logged.
  SetLogLevel("ERROR");
  EXPECT_FALSE(Enabled(kDebug));
  EXPECT_FALSE(Enabled(kInfo));
  INFOF("dropped");
  WARNF("dropped");
  ERRORF("kept");
  SetLogLevel("debug");
  EXPECT_TRUE(Enabled(kDebug));
  DEBUGF("again");
  Flush();
  const auto lines = ReadLines(TodayName(dir_.path(), "set_", 0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ERROR]kept"), std::string::npos);
  EXPECT_NE(lines[1].find("[DEBUG]again"), std::string::npos);
}

TEST_F(AgentLogTest, EveryLineHasSixDigitMicrosecondsAndItsOwnLineFeed) {
  InitLogger(dir_.path(), "fmt_", ".log", 1, "DEBUG");
  INFOF("%s", "");
  INFOF("next %s", "line");
  INFOF("already ended\n");
  INFO();
  Flush();
  const auto lines = ReadLines(TodayName(dir_.path(), "fmt_", 0));
  const std::regex header(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[INFO\](.*)$)");
  const std::vector<std::string> messages = {"", "next line", "already ended", ""};
  // If an empty message lost its line feed, two records would merge and the count would drop below
  // four. The check also keeps the index into messages in range.
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, header)) << lines[i];
    EXPECT_EQ(match[1].str(), messages[i]);
  }
}

// No pause precedes the read, so all 5000 lines must be in the file by the time Flush returns.
TEST_F(AgentLogTest, FlushWaitsForEveryLineLoggedSoFar) {
  InitLogger(dir_.path(), "flush_", ".log", 50, "INFO");
  for (int i = 0; i < 5000; ++i) {
    INFOF("line %d", i);
  }
  Flush();
  EXPECT_EQ(ReadLines(TodayName(dir_.path(), "flush_", 0)).size(), 5000u);
}

TEST_F(AgentLogTest, ReplacingTheLoggerWhileThreadsLogLosesNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 4000;
  InitLogger(dir_.path() + "/a", "r_", ".log", 1, "DEBUG");
  // Counts the threads still logging; the loop below keeps replacing the logger until it reaches
  // zero, so the replacements overlap with the writing.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Both branches yield the same message form, such as "t1 n7", so one way of reading the
        // lines back serves the two macro families.
        if (i % 2 == 0) {
          INFOF("t%d n%d", t, i);
        } else {
          WARN("t" + std::to_string(t), "n" + std::to_string(i));
        }
      }
      --running;
    });
  }
  // Replace the logger again and again while lines flow: across directories, into the
  // same directory (continuing the same file) and with a size that forces switches.
  for (int round = 0; running > 0; ++round) {
    // Directories repeat every 3 rounds and prefixes every 5, so a pair returns after 15: rounds 0
    // and 15 both use /a with r0_. A file opened again must be appended to, or its earlier lines
    // would be lost.
    const std::string sub = round % 3 == 0 ? "/a" : round % 3 == 1 ? "/b" : "/c";
    InitLogger(dir_.path() + sub, "r" + std::to_string(round % 5) + "_", ".log", 1, "DEBUG");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Flushing after the joins means no thread can add a line behind it.
  Flush();

  std::set<std::string> seen;
  size_t total = 0;
  for (const std::string& line : ReadAllLines(dir_.path())) {
    const size_t tag = line.find("] [");
    // The search starts at the first letter of the tag and finds the bracket that closes it; what
    // follows is the message, without the time that would make every line differ.
    seen.insert(line.substr(line.find(']', tag + 3) + 1));
    ++total;
  }
  // Both counts must be 16000. A lost line and a doubled one would cancel out in the total, but
  // the set would come out one short.
  EXPECT_EQ(total, size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(ProcessLogTest, DateTimeFileLineAndMessage) {
  ::testing::internal::CaptureStderr();
  PLOG("[main] start", 42, 2.5);
  PLOGF("[config] %s=%d", "port", 1988);
  PLOG("ends\n");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The raw string spans several lines, so its line breaks are part of the pattern. The third
  // record shows that a message already ending in a line feed gets no second one.
  const std::regex expected(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[main\] start 42 2\.5
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[config\] port=1988
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: ends
)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(ProcessLogTest, FatalWritesTheLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Digits are spelled [0-9] because POSIX extended expressions, which GoogleTest may use for
  // death tests, do not define \d. The anchors require this line to be all that the child writes
  // to standard error.
  EXPECT_EXIT(PFATAL("[main] cannot", "start"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} log_test\\.cpp:[0-9]+: \\[main\\] cannot start\n$");
  EXPECT_EXIT(PFATALF("bad %s", "config"), ::testing::ExitedWithCode(1), "log_test\\.cpp:[0-9]+: bad config\n");
}

}  // namespace
}  // namespace agent::log
