/*
 * Pins how the text of a process's /proc files becomes typed facts, from the plain parsers up to
 * Process, which reads the files. The parsers get literal strings; Process gets a fixture tree,
 * temporary trees that are damaged or rewritten on purpose, and at last the running test itself.
 * With the fixtures, tick rate and page size are passed in as ProcUnits, so the expected numbers
 * don't depend on the machine. Several tests hold to one distinction: a process that has ended is
 * told from other failures through ProcessGone.
 */
#include "sys/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fixture_host.h"

namespace agent::sys {
namespace {

using agent::testing::FixtureHost;
using std::chrono::seconds;

// The units the fixture's numbers are written for.
constexpr ProcUnits kFixtureUnits{100, 4096};

// The pid is fixed at 42, and rest has to begin with the state letter.
std::string statLine(const std::string& comm, const std::string& rest) { return "42 (" + comm + ") " + rest; }
// Counting the state as field 3, this holds ppid 7 (field 4), utime 11 and stime 12 (14 and 15), 1
// thread (20), start time 1900 (22) and 5 resident pages (24).
const std::string kTail = "S 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 1 0 1900 10000 5";

// The name is free text that may hold spaces and parentheses, so only the last closing one ends
// it. In "42 (my proc) x) S 7" the name is "my proc) x"; stopping at the first would take "x)" for
// the state. An empty name is valid.
TEST(ParsePidStat, TakesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string comm;
  } cases[] = {{"nginx"}, {"my proc) x"}, {"(("}, {""}, {"a b  c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm);
    Result<PidStat> stat = ParsePidStat(statLine(c.comm, kTail));
    ASSERT_TRUE(stat.ok()) << stat.error().message;
    EXPECT_EQ(stat.value().Pid, 42);
    EXPECT_EQ(stat.value().Comm, c.comm);
    EXPECT_EQ(stat.value().State, 'S');
    EXPECT_EQ(stat.value().Ppid, 7);
    EXPECT_EQ(stat.value().Utime, 11u);
    EXPECT_EQ(stat.value().Stime, 12u);
    EXPECT_EQ(stat.value().StartTime, 1900u);
    EXPECT_EQ(stat.value().NumThreads, 1u);
    EXPECT_EQ(stat.value().RssPages, 5u);
  }
}

// The thread count and the resident pages come after the fields every
// reading needs: a text that stops before them leaves them 0, one whose
// value there is not a number is bad content.
TEST(ParsePidStat, ThreadsAndResidentPagesWhenPresent) {
  // The text ends with field 22, the start time, so the thread count in field 20 is read as 4 and
  // only the resident pages in field 24 are missing.
  Result<PidStat> shortText = ParsePidStat("42 (x) S 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 4 0 1900");
  ASSERT_TRUE(shortText.ok()) << shortText.error().message;
  EXPECT_EQ(shortText.value().NumThreads, 4u);
  EXPECT_EQ(shortText.value().RssPages, 0u);
  EXPECT_FALSE(ParsePidStat("42 (x) S 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 many 0 1900").ok());
  // A negative page count is refused instead of wrapping to a huge unsigned number.
  EXPECT_FALSE(ParsePidStat("42 (x) S 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 4 0 1900 1 -5").ok());
}

// The fourth text has both parentheses in the wrong order, so finding them is not enough. In the
// last four the name is well formed and one field is at fault; "1x" shows that a number must fill
// its whole field, as taking the leading 1 would hide the damage.
TEST(ParsePidStat, BadContentIsAnError) {
  const std::string cases[] = {
      "",
      "42 nginx S 1 2 3",
      "42 (nginx S 1",
      "42 ) nginx ( S 1 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 1 0 1900",
      "x (nginx) " + kTail,
      statLine("nginx", "S 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 1 0"),  // no starttime
      statLine("nginx", "S 7 42 42 0 -1 4194560 100 0 0 0 1x 12 0 0 20 0 1 0 1900"),
      statLine("nginx", "SS 7 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 1 0 1900"),
      statLine("nginx", "S p 42 42 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 1 0 1900"),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParsePidStat(text).ok()) << text;
  }
}

// The parent pid is a signed 64-bit number before it is narrowed; the ends
// of that range must neither overflow (the most negative one once did, found
// by the process fuzz target) nor wrap around.
TEST(ParsePidStat, ParentAtTheEndsOfTheSigned64BitRange) {
  // Narrowing keeps the low 32 bits: INT64_MIN is 0x8000000000000000, whose low half is 0, and
  // INT64_MAX is 0x7FFFFFFFFFFFFFFF, whose low half is all ones and reads as -1. One step beyond
  // either end is an error, and want is then unused.
  struct Case {
    const char* ppid;
    bool ok;
    int32_t want;
  } cases[] = {
      {"-1", true, -1},
      {"-9223372036854775808", true, 0},  // INT64_MIN narrowed to 32 bits
      {"9223372036854775807", true, -1},  // INT64_MAX narrowed to 32 bits
      {"-9223372036854775809", false, 0},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppid);
    Result<PidStat> stat =
        ParsePidStat(statLine("init", std::string("S ") + c.ppid + " 1 1 0 -1 4194560 1 1 0 0 5 6 0 0 20 0 1 0 7"));
    ASSERT_EQ(stat.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(stat.value().Ppid, c.want);
      EXPECT_EQ(stat.value().Utime, 5u);
      EXPECT_EQ(stat.value().StartTime, 7u);
    } else {
      EXPECT_NE(stat.error().message.find("value out of range"), std::string::npos) << stat.error().message;
    }
  }
}

// A NUL ends an argument rather than separating two, so the final one adds no empty argument,
// while the doubled one in the fifth case keeps the empty argument between "a" and "b". A lone NUL
// is therefore one empty argument, and empty text is none. The lengths are passed because a
// std::string made from the bare literal would stop at its first NUL.
TEST(ParseCmdline, SplitsAtNulAndDropsTheLastTerminator) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {std::string("java\0-jar\0x.jar\0", 16), {"java", "-jar", "x.jar"}},
      {std::string("nginx: worker process\0", 22), {"nginx: worker process"}},
      {"no terminator", {"no terminator"}},
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {std::string("\0", 1), {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCmdline(c.text), c.want) << c.text;
  }
}

// The resident set is the second field of statm, in pages. The boot time is found by its "btime"
// label wherever the line stands, and a missing line is an error rather than a boot time of 0.
TEST(ParseSmallFiles, StatmAndBootTime) {
  EXPECT_EQ(ParseStatmResident("1000 250 10 1 0 20 0\n").value(), 250u);
  EXPECT_FALSE(ParseStatmResident("1000").ok());
  EXPECT_FALSE(ParseStatmResident("1000 x").ok());
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 3\n").value(), 1700000000u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").ok());
  EXPECT_FALSE(ParseBootTime("btime soon\n").ok());
  EXPECT_FALSE(ParseBootTime("").ok());
}

// The share is busy ticks / ticks per second / elapsed seconds * 100. From 100 to 150 at 100 ticks
// a second is 0.5 s of CPU time: 50 percent of 1 s, 25 percent of 2 s. It is not capped at 100. A
// counter that went back or a window of 0 gives 0, not a wrapped difference or a division by zero.
TEST(CpuPercentBetween, BusyTicksAgainstElapsedTime) {
  struct Case {
    uint64_t before, after;
    std::chrono::nanoseconds elapsed;
    double want;
  } cases[] = {
      {100, 150, seconds(1), 50}, {100, 300, seconds(1), 200},  // two CPUs busy
      {100, 150, seconds(2), 25}, {100, 100, seconds(1), 0},
      {100, 90, seconds(1), 0},  // counter went back (pid reused)
      {100, 150, seconds(0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CpuPercentBetween(c.before, c.after, c.elapsed, 100), c.want) << c.before << "->" << c.after;
  }
}

TEST(Process, ReadsEveryFactOfAFixtureProcess) {
  const HostPaths paths = FixtureHost("proc-processes");
  const Process p(paths, 100, kFixtureUnits);
  EXPECT_EQ(p.Cmdline().value(), (std::vector<std::string>{"/usr/sbin/nginx", "-g", "daemon off;"}));
  EXPECT_EQ(p.Status().value(), "S");
  EXPECT_EQ(p.Ppid().value(), 1);
  EXPECT_EQ(p.NumOpenFiles().value(), 5);
  // 2560 pages of 4096 bytes are 10485760 bytes; the page size comes from the units passed in, not
  // from the host.
  EXPECT_EQ(p.RssBytes().value(), 2560u * 4096);

  const Process odd(paths, 130, kFixtureUnits);
  EXPECT_EQ(odd.Stat().value().Comm, "my proc) x");
  EXPECT_EQ(odd.Status().value(), "D");
}

TEST(Process, AProcessThatIsGoneSaysNoSuchFileOrDirectory) {
  const HostPaths paths = FixtureHost("proc-processes");
  // Constructing a Process for an absent pid reports nothing; the error comes with each read.
  // OpenProcess is the one that fails at once.
  const Process gone(paths, 999, kFixtureUnits);
  std::vector<Error> errors = {gone.Cmdline().error(),  gone.Stat().error(),         gone.NumOpenFiles().error(),
                               gone.RssBytes().error()};
  for (const Error& e : errors) {
    EXPECT_NE(e.message.find("no such file or directory"), std::string::npos) << e.message;
    EXPECT_TRUE(ProcessGone(e));
  }
  EXPECT_FALSE(OpenProcess(paths, 999).ok());
  EXPECT_TRUE(ProcessGone(OpenProcess(paths, 999).error()));
  EXPECT_TRUE(OpenProcess(paths, 100).ok());
  // A process that may not be read can still be running, so this error must not count as gone.
  EXPECT_FALSE(ProcessGone(Error{"permission denied"}));
}

// Pid 7 exists here, but its cmdline can't be read as a file and its stat stops at field 5. Both
// reads must fail, and the cmdline error must not make a caller drop the process as ended.
TEST(Process, OtherErrorsAreNotTakenForAnEndedProcess) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("proc-bad-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "proc/7/cmdline");  // a directory: reading fails with EISDIR
  std::ofstream(root / "proc/7/stat") << "7 (x) S 1 2";
  std::ofstream(root / "proc/7/statm") << "10 5 1 1 0 1 0\n";
  const HostPaths paths{(root / "proc").string(), "/sys", "/"};
  const Process p(paths, 7, kFixtureUnits);
  ASSERT_FALSE(p.Cmdline().ok());
  EXPECT_FALSE(ProcessGone(p.Cmdline().error())) << p.Cmdline().error().message;
  EXPECT_FALSE(p.Stat().ok());
  std::filesystem::remove_all(root);
}

// The order is by number: as text, 100 would come before 2.
TEST(Pids, ListsTheNumericEntriesInOrder) {
  Result<std::vector<int32_t>> pids = Pids(FixtureHost("proc-processes"));
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(pids.value(), (std::vector<int32_t>{1, 2, 3, 4, 100, 110, 120, 130, 140, 150}));
  EXPECT_FALSE(Pids(FixtureHost("no-such-tree")).ok());
}

// A clock whose pause runs a step, as the process does work meanwhile.
class StepClock final : public Clock {
 public:
  // Runs at the start of each Sleep. It may stay empty, which Sleep checks because calling an
  // empty std::function throws.
  std::function<void()> duringPause;
  testing::FakeClock time;

  std::chrono::system_clock::time_point Now() override { return time.Now(); }
  std::chrono::steady_clock::time_point Monotonic() override { return time.Monotonic(); }
  // The step runs before the pause returns, so the reading made after the pause sees what the step
  // changed.
  void Sleep(std::chrono::nanoseconds d) override {
    if (duringPause) duringPause();
    time.Sleep(d);
  }
};

TEST(Process, CpuPercentComparesTwoReadingsOverTheWindow) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("proc-cpu-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "proc/42");
  // The stream is a temporary that closes at the end of the statement, so the new text is in the
  // file before the next reading.
  auto writeStat = [&](int utime, int stime) {
    std::ofstream(root / "proc/42/stat") << statLine(
        "busy one",
        "R 1 42 42 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 100 0 0");
  };
  writeStat(100, 50);
  const HostPaths paths{(root / "proc").string(), "/sys", "/"};
  const Process p(paths, 42, kFixtureUnits);

  StepClock clock;
  // The first reading gives 100 + 50 = 150 ticks and the second 160 + 65 = 225. The 75 between
  // them, at 100 ticks a second over 1 s, are 75 percent.
  clock.duringPause = [&] { writeStat(160, 65); };  // 75 ticks in the window
  Result<double> percent = p.CpuPercent(clock, seconds(1));
  ASSERT_TRUE(percent.ok()) << percent.error().message;
  EXPECT_DOUBLE_EQ(percent.value(), 75);
  EXPECT_EQ(clock.time.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1)}));

  clock.duringPause = [&] { std::filesystem::remove(root / "proc/42/stat"); };
  // Here the process ends during the pause, so the second reading fails. In the call after it the
  // file is already missing at the first reading; that too must count as gone.
  ASSERT_FALSE(p.CpuPercent(clock, seconds(1)).ok());
  EXPECT_TRUE(ProcessGone(p.CpuPercent(clock, seconds(1)).error()));
  std::filesystem::remove_all(root);
}

// Runs on the real /proc with the default units, so the checks are limited to bounds and to facts
// the test can get another way, such as getppid().
TEST(Process, ReadsThisTestProcess) {
  const HostPaths host;
  const Process self(host, static_cast<int32_t>(getpid()));
  Result<std::vector<std::string>> cmdline = self.Cmdline();
  ASSERT_TRUE(cmdline.ok());
  ASSERT_FALSE(cmdline.value().empty());
  // Ties the test to the name of its binary: under a path without "test_sys" it fails.
  EXPECT_NE(cmdline.value()[0].find("test_sys"), std::string::npos);
  EXPECT_EQ(self.Ppid().value(), static_cast<int32_t>(getppid()));
  // Standard input, output and error normally make three open files.
  EXPECT_GE(self.NumOpenFiles().value(), 3);
  EXPECT_GT(self.RssBytes().value(), 0u);
  testing::FakeClock clock;  // the window passes at once
  Result<double> cpu = self.CpuPercent(clock, seconds(1));
  ASSERT_TRUE(cpu.ok());
  EXPECT_GE(cpu.value(), 0);
}

}  // namespace
}  // namespace agent::sys
