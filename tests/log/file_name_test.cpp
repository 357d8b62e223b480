/*
 * Fixes the naming scheme of the log files: directory, prefix, eight day digits, index, suffix.
 * LogName builds such a name from a LocalDate, and ParseIdx recovers the index from it, so a
 * change to one side has to be matched by the other.
 */
#include "log/file_name.h"

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace agent::log {
namespace {

// Month and day are padded with zeros, so 2027-01-05 with index 12 gives 2027010512. The fixed
// width of the day lets an unpadded index follow without a separator.
TEST(LogNameTest, IndexFollowsTheDayDigitsDirectly) {
  const LocalDate day{2026, 12, 14};
  EXPECT_EQ(LogName("log", "basalt_", ".log", 0, day), "log/basalt_202612140.log");
  EXPECT_EQ(LogName("log", "basalt_", ".log", 1, day), "log/basalt_202612141.log");
  EXPECT_EQ(LogName("/var/log/agent", "a-", ".txt", 12, LocalDate{2027, 1, 5}), "/var/log/agent/a-2027010512.txt");
  EXPECT_EQ(TodayLogPrefix("log", "basalt_", LocalDate{2027, 1, 5}), "log/basalt_20270105");
}

// The two times are one second apart across local midnight, so the day must move from 14 to 15.
TEST(LocalDateTest, UsesLocalCalendarDay) {
  const LocalDate date = ToLocalDate(testing::LocalTime(2026, 12, 14, 23, 59, 59));
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.day, 14);
  EXPECT_EQ(ToLocalDate(testing::LocalTime(2026, 12, 15, 0, 0, 0)).day, 15);
}

TEST(ParseIdxTest, ReadsTheIndexOrRejectsTheName) {
  struct Case {
    const char* filename;
    const char* dir;
    const char* prefix;
    const char* suffix;
    int32_t idx;  // -1: an error is expected
  };
  // In 2026121417 the first eight digits are the day and the remaining 17 is the index. An empty
  // directory goes with a name that has no path.
  const Case cases[] = {
      {"log/basalt_202612140.log", "log", "basalt_", ".log", 0},
      {"log/basalt_2026121417.log", "log", "basalt_", ".log", 17},
      {"/var/log/x/basalt_202612143.log", "/var/log/x", "basalt_", ".log", 3},
      {"basalt_202612145.log", "", "basalt_", ".log", 5},
      {"log/agent[1]_202612142.log", "log", "agent[1]_", ".log", 2},  // prefix is literal text
      {"other/basalt_202612140.log", "log", "basalt_", ".log", -1},   // not under dir
      {"logs/basalt_202612140.log", "log", "basalt_", ".log", -1},
      {"log/basalt_2026121.log", "log", "basalt_", ".log", -1},   // only seven day digits
      {"log/basalt_20261214.log", "log", "basalt_", ".log", -1},  // no index
      {"log/basalt_20261214x.log", "log", "basalt_", ".log", -1},
      {"log/basalt_20261214-1.log", "log", "basalt_", ".log", -1},
      {"log/basalt_2026121499999999999.log", "log", "basalt_", ".log", -1},  // beyond 32 bits
      {"log/basalt_202612141xlog", "log", "basalt_", ".log", -1},            // "." is not a wildcard
  };
  for (const Case& c : cases) {
    const Result<int32_t> idx = ParseIdx(c.filename, c.dir, c.prefix, c.suffix);
    if (c.idx < 0) {
      EXPECT_FALSE(idx.ok()) << c.filename;
    } else {
      // The assertion leaves the test on a failed parse, before value() is read from a result that
      // holds an error.
      ASSERT_TRUE(idx.ok()) << c.filename << ": " << idx.error().message;
      EXPECT_EQ(idx.value(), c.idx) << c.filename;
    }
  }
}

// A name outside the directory and a name of the wrong shape inside it are told apart by their
// texts.
TEST(ParseIdxTest, ErrorTexts) {
  EXPECT_EQ(ParseIdx("other/basalt_202612140.log", "log", "basalt_", ".log").error().message, "invalid log filename");
  EXPECT_EQ(ParseIdx("log/x.log", "log", "basalt_", ".log").error().message, "parse idx failed: invalid format");
}

}  // namespace
}  // namespace agent::log
