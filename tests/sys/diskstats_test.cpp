/*
 * Checks the reading of per-device disk counters, from the kernel release text through to the
 * parsed rows. The release decides how many words a line must have: GeneKernelVersion turns it
 * into major and minor numbers, KernelVersion::Compare matches these against a word count, and
 * ListDiskStats keeps just the lines that fit. A release must therefore be set on KernelRelease
 * before a reading can return rows. Unfit lines are skipped with a log message, while a missing
 * file or a malformed number fails the whole reading, so the tests look at both the result and the
 * log.
 */
#include "sys/diskstats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fixture_host.h"
#include "support/log_reader.h"

namespace agent::sys {
namespace {

using agent::testing::FakeClock;
using agent::testing::FixtureHost;
using agent::testing::FixturePath;
using agent::testing::LogReader;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant, so the timestamp on a row can be compared exactly instead of within a
// tolerance.
const system_clock::time_point kAt{seconds(1'800'000'000)};

std::vector<std::string> devices(const std::vector<DiskStats>& stats) {
  std::vector<std::string> names;
  for (const DiskStats& s : stats) names.push_back(s.Device);
  return names;
}

TEST(GeneKernelVersion, TakesTheFirstTwoPartsOfTheRelease) {
  struct Case {
    std::string release;
    uint64_t major, minor;
  };
  // Text after the second number plays no part: "5.10.0-28-amd64" gives 5 and 10, and "4.19" shows
  // that a third part is not required.
  for (const Case& c :
       std::vector<Case>{{"5.10.0-28-amd64", 5, 10}, {"4.19", 4, 19}, {"3.10.0-1160.el7.x86_64", 3, 10}}) {
    SCOPED_TRACE(c.release);
    Result<KernelVersion> version = GeneKernelVersion(c.release);
    ASSERT_TRUE(version.ok()) << version.error().message;
    EXPECT_EQ(version.value().Major, c.major);
    EXPECT_EQ(version.value().Minor, c.minor);
  }
}

TEST(GeneKernelVersion, BadReleasesFailAndOnlyTheSplitFailureIsLogged) {
  struct Case {
    std::string release;
    std::string error;
    bool logged;
  };
  // The first two releases have no dot and fail at the split. The others do split, then fail on
  // whichever part is not a plain number; "5." splits into "5" and an empty minor part. A suffix
  // is not cut from the minor part, so "y-rc1" is quoted whole in the error.
  const std::vector<Case> cases = {
      {"", "InValid kernel version: ", true},
      {"6", "InValid kernel version: 6", true},
      {"x.1", "parse major version: x failed, err: strconv.ParseUint: parsing \"x\": invalid syntax", false},
      {"5.y-rc1", "parse minor version: y-rc1 failed, err: strconv.ParseUint: parsing \"y-rc1\": invalid syntax",
       false},
      {"5.", "parse minor version:  failed, err: strconv.ParseUint: parsing \"\": invalid syntax", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    LogReader logs;
    Result<KernelVersion> version = GeneKernelVersion(c.release);
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().message, c.error);
    // Counted before CheckKernelRelease runs on the same release below, so the message can come
    // only from GeneKernelVersion, although its tag names the other function.
    EXPECT_EQ(logs.Count("[ERROR][sys][CheckKernelRelease] InValid kernel version: " + c.release +
                         ", Parse failed when split\n"),
              c.logged ? 1 : 0)
        << logs.Text();
    // 20 words would fit a recent kernel, so the false result comes from the unusable release and
    // not from the length.
    EXPECT_FALSE(CheckKernelRelease(c.release, 20));
  }
}

TEST(KernelVersion, LineLengthFitsItsKernelsOnly) {
  struct Case {
    uint64_t major, minor;
    size_t size;
    bool fits;
  };
  // The cases sit on both sides of each boundary: 14 words fit up to 4.17, 18 words from 4.18 to
  // 5.4, and 20 words from 5.5 on. Versions compare as number pairs, not as decimals: 5.10 is
  // later than 5.5, so it takes 20 words. Lengths such as 16 and 3 are refused for 5.10 as well.
  const std::vector<Case> cases = {
      {2, 6, 14, true},   {3, 10, 14, true},  {4, 17, 14, true},  {4, 18, 14, false},
      {4, 19, 14, false}, {4, 18, 18, true},  {5, 4, 18, true},   {4, 17, 18, false},
      {5, 5, 18, false},  {5, 5, 20, true},   {5, 10, 20, true},  {6, 1, 20, true},
      {5, 4, 20, false},  {5, 10, 18, false}, {5, 10, 16, false}, {5, 10, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " size " + std::to_string(c.size));
    LogReader logs;
    EXPECT_EQ((KernelVersion{c.major, c.minor}.Compare(c.size)), c.fits);
    const std::string line =
        "[ERROR][util][KernelVersion][Compare] compare kernel version got false, version: " + std::to_string(c.major) +
        "." + std::to_string(c.minor) + ", size: " + std::to_string(c.size);
    EXPECT_EQ(logs.Count(line), c.fits ? 0 : 1) << logs.Text();
  }
}

TEST(ListDiskStats, TakesOnlyTheLinesThatFitTheKernelAndWereRead) {
  // The fixture holds one line each of 14, 18 and 20 words, then a 20-word
  // line of a device with writes but no completed read.
  struct Case {
    std::string release;
    std::vector<std::string> devices;
    int compareLines;
  };
  // Each release accepts one of the three lengths, so the other two lines log a mismatch each,
  // which makes 2. The fourth line adds none even where 20 words do not fit, so a device without
  // completed reads is dropped before the version comparison.
  const std::vector<Case> cases = {
      {"4.9.0-8-amd64", {"sda"}, 2},
      {"4.19.0-21-amd64", {"sdb"}, 2},
      {"5.4.0-150-generic", {"sdb"}, 2},
      {"5.10.0-28-amd64", {"nvme0n1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    FakeClock clock(kAt);
    KernelRelease release;
    release.Set(c.release);
    // Created anew for each case; the expected count of 2 would not hold if messages of earlier
    // cases were included.
    LogReader logs;
    Result<std::vector<DiskStats>> read = ListDiskStats(FixtureHost("proc-diskstats-lengths"), release, clock);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(devices(read.value()), c.devices);
    EXPECT_EQ(logs.Count("[util][KernelVersion][Compare] compare kernel version got false"), c.compareLines);
  }
}

TEST(ListDiskStats, FillsEveryColumnAndStampsTheReadingTime) {
  FakeClock clock(kAt);
  KernelRelease release;
  release.Set("4.19.0");
  Result<std::vector<DiskStats>> read = ListDiskStats(FixtureHost("proc-diskstats-lengths"), release, clock);
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read.value().size(), 1u);
  // The nonzero counters all differ, so two swapped columns would show up in the comparison. TS
  // comes from the clock that was passed in, not from the file.
  const DiskStats want{.Major = 8,
                       .Minor = 16,
                       .Device = "sdb",
                       .ReadRequests = 200,
                       .ReadMerged = 3,
                       .ReadSectors = 4000,
                       .MsecRead = 40,
                       .WriteRequests = 70,
                       .WriteMerged = 4,
                       .WriteSectors = 8000,
                       .MsecWrite = 80,
                       .IosInProgress = 0,
                       .MsecTotal = 110,
                       .MsecWeightedTotal = 150,
                       .TS = kAt};
  EXPECT_EQ(read.value()[0], want);
}

TEST(ListDiskStats, EveryLineIsSkippedWhileTheReleaseIsEmpty) {
  FakeClock clock(kAt);
  KernelRelease release;
  LogReader logs;
  Result<std::vector<DiskStats>> read = ListDiskStats(FixtureHost("proc-diskstats-lengths"), release, clock);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read.value().empty());
  // Three messages for four lines: the device without completed reads is dropped before its line
  // is checked against the release. The reading still succeeds, so an empty list does not mean an
  // error.
  EXPECT_EQ(logs.Count("[sys][CheckKernelRelease] InValid kernel version: , Parse failed when split"), 3);
}

TEST(ListDiskStats, MissingFileOrBadNumberFailsTheReading) {
  FakeClock clock(kAt);
  KernelRelease release;
  release.Set("5.10.0");

  // This fixture root serves the memory tests and has no diskstats file; the error names the full
  // path below that root.
  Result<std::vector<DiskStats>> missing = ListDiskStats(FixtureHost("proc-mem-typical"), release, clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, FixturePath("proc-mem-typical") + "/proc/diskstats not exists");

  Result<std::vector<DiskStats>> bad = ListDiskStats(FixtureHost("proc-diskstats-bad-number"), release, clock);
  ASSERT_FALSE(bad.ok());
  // One malformed number in a line of the right length fails the whole reading, unlike a line of
  // the wrong length, which is just skipped.
  EXPECT_EQ(bad.error().message, "strconv.ParseUint: parsing \"8x0\": invalid syntax");
}

TEST(ParseDiskStats, ShortAndBlankLinesAreSkippedNotRead) {
  LogReader logs;
  Result<std::vector<DiskStats>> read =
      ParseDiskStats("\n 8 0\n 8 0 sda 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "5.10.0", kAt);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(devices(read.value()), std::vector<std::string>{"sda"});
  // The blank line and " 8 0" get as far as the length comparison, which logs their word counts, 0
  // and 2, and rejects them. The sda line has 20 words and 5 reads, so it stays.
  EXPECT_TRUE(logs.Contains("version: 5.10, size: 0"));
  EXPECT_TRUE(logs.Contains("version: 5.10, size: 2"));
}

}  // namespace
}  // namespace agent::sys
