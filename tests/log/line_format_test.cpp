/*
 * Checks the text steps behind a log line: arguments or a printf format become a message, a level
 * becomes a tag, and FormatLine joins time, tag and message. The times are passed in rather than
 * read from the clock, so the expected lines can be written out in full.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "log_test_util.h"

namespace agent::log {
namespace {

using testing::LocalTime;

// The fraction is padded on the left, so 41205 prints as .041205, and 999999 stays within its
// second instead of rounding up.
TEST(FormatLineTest, HeaderHasDateTimeSixDigitMicrosecondsAndTag) {
  struct Case {
    int micros;
    const char* expected;
  };
  // Without leading zeros 20 µs would print as ".20", which reads as 0.2 s.
  const Case cases[] = {
      {0, "[2026-12-14 09:05:03.000000] [INFO]start\n"},      {5, "[2026-12-14 09:05:03.000005] [INFO]start\n"},
      {20, "[2026-12-14 09:05:03.000020] [INFO]start\n"},     {41205, "[2026-12-14 09:05:03.041205] [INFO]start\n"},
      {123456, "[2026-12-14 09:05:03.123456] [INFO]start\n"}, {999999, "[2026-12-14 09:05:03.999999] [INFO]start\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(LocalTime(2026, 12, 14, 9, 5, 3, c.micros), kInfo, "start"), c.expected) << c.micros;
  }
}

// A line feed is added only when the message does not already end with one. "text" and "text\n"
// therefore give the same line, while "two\n\n" keeps both of its feeds because nothing is
// trimmed.
TEST(FormatLineTest, EveryLineEndsWithExactlyOneLineFeed) {
  const auto now = LocalTime(2026, 1, 2, 3, 4, 5, 6);
  const std::string header = "[2026-01-02 03:04:05.000006] [WARN]";
  struct Case {
    const char* message;
    std::string expected;
  };
  const Case cases[] = {
      {"", header + "\n"},  // an empty message must not glue the next line onto this one
      {"text", header + "text\n"},
      {"text\n", header + "text\n"},
      {"two\n\n", header + "two\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(now, kWarn, c.message), c.expected) << '"' << c.message << '"';
  }
}

// Levels 1 to 6 have tags; 0 and the values just outside the range, 7 and -1, give an empty tag
// rather than an error.
TEST(FormatLineTest, LevelTags) {
  const std::pair<int, std::string_view> cases[] = {
      {0, ""},        {1, "[DEBUG]"}, {2, "[INFO]"}, {3, "[WARN]"}, {4, "[ERROR]"},
      {5, "[PANIC]"}, {6, "[FATAL]"}, {7, ""},       {-1, ""},
  };
  for (const auto& [level, tag] : cases) {
    EXPECT_EQ(LevelTag(level), tag) << level;
  }
}

// A name that is not matched exactly falls back to info, including one with a leading blank, and
// "fatal" too, although a FATAL tag exists.
TEST(ParseLevelTest, OnlyAllCapitalsOrAllSmallNamesAreKnown) {
  const std::pair<const char*, Level> cases[] = {
      {"DEBUG", kDebug}, {"debug", kDebug}, {"INFO", kInfo},    {"info", kInfo},  {"WARN", kWarn},
      {"warn", kWarn},   {"ERROR", kError}, {"error", kError},  {"Warn", kInfo},  {"Debug", kInfo},
      {"Error", kInfo},  {"", kInfo},       {"WARNING", kInfo}, {" WARN", kInfo}, {"fatal", kInfo},
  };
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(ParseLevel(name), level) << '"' << name << '"';
  }
}

// The blank goes between arguments even when they are empty, so two empty strings give one blank
// and no arguments give nothing.
TEST(JoinArgsTest, SeparatesArgumentsBySingleBlanks) {
  EXPECT_EQ(JoinArgs(), "");
  EXPECT_EQ(JoinArgs("one"), "one");
  EXPECT_EQ(JoinArgs("[cron][CleanLog]", std::string("remove"), 3, -7L), "[cron][CleanLog] remove 3 -7");
  EXPECT_EQ(JoinArgs(true, false), "true false");
  // Floating values keep their digits instead of six significant ones.
  EXPECT_EQ(JoinArgs(0.1, 2.5, 1234567.25, 100.0), "0.1 2.5 1234567.25 100");
  EXPECT_EQ(JoinArgs("", ""), " ");
}

TEST(SprintfTest, FormatsShortAndLongTexts) {
  EXPECT_EQ(Sprintf("%s=%d", "n", 7), "n=7");
  // The long text shows that the result is not cut at a small buffer: 5000 characters plus the two
  // brackets must come back.
  const std::string longText(5000, 'x');
  EXPECT_EQ(Sprintf("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
}  // namespace agent::log
