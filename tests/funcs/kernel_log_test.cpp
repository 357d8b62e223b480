// Kernel-log keyword alarms: syslog lines, time stamps, keyword patterns, the
// progress file and the collector, then the follower on a temporary file.

#include "funcs/kernel_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "funcs/kernel_log_record.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::funcs {
namespace {

using agent::testing::LogReader;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WaitUntil;
using agent::testing::WriteFile;

// Adds the clock part to the midnight of the date without any range check, so the caller passes
// sensible hours, minutes and seconds. Unix(2026, 12, 15, 10, 20, 30) is that day's midnight UTC
// plus 36000 + 1200 + 30 = 37230 seconds.
int64_t Unix(int y, unsigned m, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_seconds{sys_days{year{y} / month{m} / day{d}}}.time_since_epoch().count() + h * 3600 + mi * 60 + s;
}

// One hour east of UTC, at noon UTC of 15 June 2026.
LocalZone FixedZone(int64_t now = Unix(2026, 6, 15, 12, 0, 0)) {
  // The offset ignores the instant it is asked about, so there is no summer time to allow for: a
  // local stamp becomes UTC by taking off 3600, as the expected values below do.
  return LocalZone{.now = [now] { return now; }, .offsetAt = [](int64_t) { return int64_t{3600}; }};
}

TEST(AnalysisKlogString, TellsKernelLinesAndTheirMessages) {
  struct Case {
    const char* line;
    std::optional<std::string> message;  // nothing: not a kernel line
    int64_t time = 0;
  };
  // 10:20:30 in the zone is 09:20:30 UTC. The line carries no year; 2026 comes from the zone's
  // clock, although December then lies ahead of its June date.
  const int64_t dec15 = Unix(2026, 12, 15, 10, 20, 30) - 3600;
  const int64_t dec5 = Unix(2026, 12, 5, 10, 20, 30) - 3600;
  // Syslog pads a one-digit day with a second blank, which shifts the words by one if a line is
  // cut at single blanks, so several shapes appear with both days. Cut that way, a line ending in
  // "kernel:" has six pieces for "Dec  5" but five for "Dec 15". The first is expected to give an
  // empty message and the second nothing, unless a blank follows the colon.
  const Case cases[] = {
      {"Dec 15 10:20:30 host kernel: [12345.678] Out of memory: Kill process 42", "Out of memory: Kill process 42",
       dec15},
      {"Dec  5 10:20:30 host kernel: [12345.678] Out of memory: Kill process 42", "Out of memory: Kill process 42",
       dec5},
      {"Dec 15 10:20:30 host kernel: EXT4-fs error (device sda1)", "EXT4-fs error (device sda1)", dec15},
      {"Dec  5 10:20:30 host kernel: EXT4-fs error (device sda1)", "EXT4-fs error (device sda1)", dec5},
      // The stamp's inner blanks make it several words: it stays in the message.
      {"Dec 15 10:20:30 host kernel: [    5.100000] usb 1-1: reset", "[    5.100000] usb 1-1: reset", dec15},
      {"Dec 15 10:20:30 host kernel x", "x", dec15},
      {"Dec  5 10:20:30 host kernel:", "", dec5},
      {"Dec 15 10:20:30 host kernel: ", "", dec15},
      {"Dec 15 10:20:30 host sshd[811]: Accepted publickey for root", std::nullopt},
      {"Dec 15 10:20:30 host kernelx: oops", std::nullopt},
      {"Dec 15 10:20:30 host kernel:", std::nullopt},
      {"Dec 15 10:20:30", std::nullopt},
      {"", std::nullopt},
      {"Foo 15 10:20:30 host kernel: oops", std::nullopt},
      {"Feb 30 10:20:30 host kernel: oops", std::nullopt},
      {"Dec 15 10:20 host kernel: oops", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<klogInfo> info = analysisKlogString(c.line, FixedZone());
    // A mismatch ends the test here, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(info.has_value(), c.message.has_value());
    if (!info) continue;
    EXPECT_EQ(info->message, *c.message);
    EXPECT_EQ(info->timeStamp, c.time);
    EXPECT_EQ(info->facility, "kernel");
  }
}

TEST(FormatTime, ReadsTheStampInTheZonesCurrentYear) {
  struct Case {
    const char *month, *day, *time;
    std::optional<int64_t> want;
  };
  // The month matches in either case but only as its short form. The hour may have one digit while
  // the minute needs two, and a fraction of a second is refused. Days are checked against the
  // calendar of the clock's year, which is why 29 February fails.
  const Case cases[] = {
      {"Jan", "2", "15:04:05", Unix(2026, 1, 2, 15, 4, 5) - 3600},
      {"jan", "02", "5:04:05", Unix(2026, 1, 2, 5, 4, 5) - 3600},
      {"Dec", "31", "23:59:59", Unix(2026, 12, 31, 23, 59, 59) - 3600},
      {"Feb", "29", "00:00:00", std::nullopt},  // 2026 is no leap year
      {"Jan", "32", "00:00:00", std::nullopt},
      {"Jan", "2", "24:00:00", std::nullopt},
      {"Jan", "2", "10:60:00", std::nullopt},
      {"Jan", "2", "10:5:00", std::nullopt},
      {"Jan", "2", "10:05:00.5", std::nullopt},
      {"January", "2", "10:05:00", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.month) + " " + c.day + " " + c.time);
    Result<int64_t> got = formatTime(c.month, c.day, c.time, FixedZone());
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (got.ok()) {
      EXPECT_EQ(got.value(), *c.want);
    }
  }
}

TEST(FormatTime, ALineOfLastDecemberReadInJanuaryIsDatedThisYear) {
  // 23:30 UTC on 31 December is already 1 January in a zone one hour east.
  const LocalZone zone = FixedZone(Unix(2026, 12, 31, 23, 30, 0));
  // The zone's clock stands at 00:30 on 1 January 2027, so the year is taken as 2027 and the
  // result lies almost a year ahead of that clock.
  Result<int64_t> got = formatTime("Dec", "31", "23:59:00", zone);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), Unix(2027, 12, 31, 23, 59, 0) - 3600);
}

// Keeps the order of the pairs, which matters because the matcher tries rows in order. The first
// string is the pattern to search for, the second the short name that ends up in the metric's tag.
std::vector<config::KlogConf> Rows(std::initializer_list<std::pair<const char*, const char*>> nameShort) {
  std::vector<config::KlogConf> rows;
  for (auto [name, shortName] : nameShort)
    rows.push_back({.Id = 0, .Name = name, .Content = "", .ShortName = shortName});
  return rows;
}

TEST(KeywordMatcher, TheFirstMatchingRowWins) {
  std::set<std::string> reported;
  // The last row would also match the first message, through the "o" in "of", so that case shows
  // that order decides. The answer is the row's Name, the pattern text itself, not its ShortName.
  KeywordMatcher matcher(Rows({{"Out of memory", "OOM"}, {"EXT4-fs (error|warning)", "EXT4"}, {"o", "O"}}), reported);
  struct Case {
    const char* message;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Out of memory: Kill process 42", "Out of memory"},
      {"EXT4-fs warning (device sda1)", "EXT4-fs (error|warning)"},
      {"usb 1-1: reset", std::nullopt},
      {"\xff\xfe invalid bytes, then o", "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(matcher.errorKeywordMatch(c.message), c.want);
  }
}

TEST(KeywordMatcher, WithoutRowsNothingMatchesAndThatIsLogged) {
  LogReader log;
  std::set<std::string> reported;
  KeywordMatcher matcher({}, reported);
  EXPECT_EQ(matcher.errorKeywordMatch("Out of memory"), std::nullopt);
  EXPECT_TRUE(log.Contains("[sys][errorKeywordMatch]klog conf pointer.items = nil!"));
}

TEST(KeywordMatcher, APatternThatDoesNotCompileMatchesNothingAndIsLoggedOnce) {
  LogReader log;
  // The set outlives both matchers and carries the memory of what was logged from one build to the
  // next; with a fresh set for each build the line would appear twice.
  std::set<std::string> reported;
  for (int build = 0; build < 2; ++build) {
    KeywordMatcher matcher(Rows({{"(unclosed", "BAD"}, {"unclosed", "GOOD"}}), reported);
    // The message contains both texts literally. The broken first row is passed over and the
    // search goes on to the second, so one bad pattern does not disable the rows after it.
    EXPECT_EQ(matcher.errorKeywordMatch("(unclosed group"), "unclosed");
  }
  EXPECT_EQ(log.Count("keyword pattern (unclosed does not compile"), 1);
}

TEST(KeywordMatcher, ACatastrophicPatternGivesUpQuickly) {
  std::set<std::string> reported;
  // The nested repeats can divide a run of x in exponentially many ways. The "!" keeps the x run
  // from reaching the y, so there is no match to find, while the y at the end keeps a simple check
  // for a required letter from rejecting the message early.
  KeywordMatcher matcher(Rows({{"(x+x+)+y", "SLOW"}}), reported);
  // Without a bound this search takes about 2^40 steps.
  const std::string message = std::string(40, 'x') + "!y";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(matcher.errorKeywordMatch(message), std::nullopt);
  // The limit is loose so that a slow machine passes; an unbounded search would exceed it by far.
  // The steady clock is unaffected by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ProgressFile, ReadsWritesAndRejects) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<int64_t> want;
  };
  // A blank ends the number, but a line end does not: "1700000000\n" is rejected. Whatever writes
  // this file must therefore leave out the final newline.
  const Case cases[] = {
      {"a number", "1700000000", 1700000000},      {"text after a blank", "1700000000 seen", 1700000000},
      {"no file", std::nullopt, std::nullopt},     {"empty", "", std::nullopt},
      {"not a number", "yesterday", std::nullopt}, {"a line end", "1700000000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) WriteFile(dir.Join(kKernelRecordName), *c.content);
    // The second argument picks the operation: 0 reads the stored time and 1, used in the next
    // test, writes the first argument. Other values, such as the 2 below, give an error.
    Result<int64_t> got = readOrWriteData(0, 0, dir.path());
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (got.ok()) {
      EXPECT_EQ(got.value(), *c.want);
    }
  }
  TempDir dir;
  Result<int64_t> bad = readOrWriteData(5, 2, dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "bad option");
}

TEST(ProgressFile, AShorterNumberReplacesALongerOne) {
  TempDir dir;
  // The old content has 28 characters and the number 10. Without truncation the file would read
  // "1700000000nger-than-a-number".
  WriteFile(dir.Join(kKernelRecordName), "garbage-longer-than-a-number");
  ASSERT_TRUE(readOrWriteData(1700000000, 1, dir.path()).ok());
  EXPECT_EQ(ReadFile(dir.Join(kKernelRecordName)), "1700000000");
  Result<int64_t> back = readOrWriteData(0, 0, dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), 1700000000);
}

TEST(KernelLogCollector, OneValuePerMatchAndAZeroPerQuietKeyword) {
  config::KlogConfCache klog;
  KernelLogAlarm alarm;
  EXPECT_EQ(KernelLog(alarm, klog), std::nullopt) << "no rows: no list";

  klog.SetItems(Rows({{"oom", "OOM"}, {"ext4", "EXT4"}}));
  // Matches are recorded under the row's Name, "oom", whereas the reported tag shows its
  // ShortName, "OOM". Two matches give two values of 1 rather than one value of 2.
  alarm.appendData("oom");
  alarm.appendData("oom");
  auto describe = [](const CollectResult& values) {
    std::vector<std::string> out;
    for (const MetricValuePtr& v : *values)
      out.push_back(v->metric() + " " + v->tags() + " " + std::to_string(v->value()));
    return out;
  };
  CollectResult first = KernelLog(alarm, klog);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(describe(first),
            (std::vector<std::string>{"sys.host.kernel.log type=OOM 1.000000", "sys.host.kernel.log type=OOM 1.000000",
                                      "sys.host.kernel.log type=EXT4 0.000000"}));
  // The first collection emptied the alarm, so the same keywords now report zero: each match is
  // sent once.
  EXPECT_EQ(describe(KernelLog(alarm, klog)), (std::vector<std::string>{"sys.host.kernel.log type=OOM 0.000000",
                                                                        "sys.host.kernel.log type=EXT4 0.000000"}));
}

// A follower whose lines the test hands over one by one.
struct FollowerFixture {
  explicit FollowerFixture(const std::string& recordDir)
      : follower({.klog = klog,
                  .alarm = alarm,
                  .messagesPath = recordDir + "/messages",
                  .recordDir = recordDir,
                  .zone = FixedZone()}) {
    // The follower is already constructed at this point, so it has to look the rows up later, when
    // it handles lines.
    klog.SetItems(Rows({{"Out of memory", "OOM"}}));
  }
  // Counts the matches since the previous call, because collecting empties the alarm. The zero
  // sent for a quiet keyword is not counted. Dereferencing the result relies on the constructor
  // having set rows.
  int Matches() {
    int ones = 0;
    CollectResult values = KernelLog(alarm, klog);
    for (const MetricValuePtr& v : *values) ones += v->value() == 1 ? 1 : 0;
    return ones;
  }
  // The cache and the alarm stand before the follower because members are built in declaration
  // order and its initializer uses both. They are also destroyed after it.
  config::KlogConfCache klog;
  KernelLogAlarm alarm;
  KernelLogFollower follower;
};

TEST(KernelLogFollower, AfterARestartOlderLinesAreSkippedAndTheSameSecondIsMatchedAgain) {
  TempDir dir;
  const char* at10 = "Dec 15 10:00:10 host kernel: Out of memory: Kill process 1";
  const char* at20 = "Dec 15 10:00:20 host kernel: Out of memory: Kill process 2";
  const char* at30 = "Dec 15 10:00:30 host kernel: Out of memory: Kill process 3";
  {
    FollowerFixture first(dir.path());
    first.follower.LoadProgress();
    first.follower.HandleLine(at10);
    // Holds the keyword but comes from sshd, so it must not count as a match.
    first.follower.HandleLine("Dec 15 10:00:15 host sshd[1]: Out of memory");
    first.follower.HandleLine(at20);
    EXPECT_EQ(first.Matches(), 2);
  }
  // The file holds the time of the last kernel line handled, 10:00:20 local or 09:00:20 UTC.
  EXPECT_EQ(ReadFile(dir.Join(kKernelRecordName)), std::to_string(Unix(2026, 12, 15, 10, 0, 20) - 3600));

  // A new fixture has an empty alarm and shares just the progress file with the first one. The
  // line at :10 is older than the stored :20 and is skipped; :20 and :30 are matched. Stamps have
  // whole seconds, so skipping an equal one could lose an unseen line of that second, at the price
  // of a repeated match.
  FollowerFixture again(dir.path());
  again.follower.LoadProgress();
  again.follower.HandleLine(at10);
  again.follower.HandleLine(at20);
  again.follower.HandleLine(at30);
  EXPECT_EQ(again.Matches(), 2);
}

TEST(KernelLogFollower, AProgressFileThatCannotBeWrittenDoesNotStopMatching) {
  TempDir dir;
  LogReader log;
  // The directory is not created, so saving fails for each of the two lines, which gives the two
  // log entries expected below.
  FollowerFixture f(dir.Join("missing"));
  f.follower.LoadProgress();
  f.follower.HandleLine("Dec 15 10:00:10 host kernel: Out of memory: Kill process 1");
  f.follower.HandleLine("Dec 15 10:00:11 host kernel: Out of memory: Kill process 2");
  EXPECT_EQ(f.Matches(), 2);
  EXPECT_EQ(log.Count("[sys][CollectKernelLog] Save log time failed,error:"), 2);
}

TEST(KernelLogFollower, FollowsTheMessagesFileOnceTheRowsAreReceived) {
  TempDir dir;
  WriteFile(dir.Join("messages"), "Dec 15 10:00:10 host kernel: Out of memory: Kill process 1\n");
  FollowerFixture f(dir.path());
  // Until the join, checks use EXPECT: a failing ASSERT would return while the thread is joinable,
  // and its destructor would terminate the program.
  std::thread task([&] { f.follower.Run(); });
  // The follower waits for the rows to be marked received; marking them, as
  // the refresh does, wakes it.
  LogReader log;
  // The value must change before the notification, since a waiter that wakes and still sees the
  // old value goes back to waiting.
  f.klog.KlogConfInited = true;
  f.klog.KlogConfInited.notify_all();
  EXPECT_TRUE(
      WaitUntil([&] { return log.Contains("[sys][CollectKernelLog] Klog Config init finished,start to collect!"); }));
  int seen = 0;
  // Each poll empties the alarm, so the counts are added up; otherwise a match taken by one poll
  // would be lost to the next.
  EXPECT_TRUE(WaitUntil([&] { return (seen += f.Matches()) >= 1; }));
  {
    // The inner block closes the stream, which flushes the line to the file before the wait
    // begins.
    std::ofstream out(dir.Join("messages"), std::ios::app);
    out << "Dec 15 10:00:11 host kernel: Out of memory: Kill process 2\n";
  }
  EXPECT_TRUE(WaitUntil([&] { return (seen += f.Matches()) >= 2; }));
  // Stop has to precede the join, which waits for Run to return.
  f.follower.Stop();
  task.join();
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace agent::funcs
