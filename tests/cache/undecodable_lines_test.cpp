/*
 * Checks that lines which cannot be decoded are reported without flooding the log. LinePiece
 * shortens a single line for display. UndecodableLines logs the first kLoggedLines lines as Add
 * receives them, only counts the later ones, and sums those up when it is destroyed.
 */
#include "cache/undecodable_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_reader.h"

namespace agent::cache {
namespace {

TEST(LinePiece, ShowsAShortLineWholeAndALongOneAsItsStartAndLength) {
  struct Case {
    std::string line;
    std::string shown;
  };
  // Exactly as long as the limit, so it is still shown whole; one byte more gives 257 and is cut.
  // The number in brackets is the full length: 104857600 + 256 = 104857856.
  const std::string limit(UndecodableLines::kShownBytes, 'a');
  const Case cases[] = {
      {"", ""},
      {"not json", "not json"},
      {limit, limit},
      {limit + "b", limit + "... (257 bytes)"},
      {limit + std::string(100 * 1024 * 1024, 'c'), limit + "... (104857856 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinePiece(c.line), c.shown) << c.line.size() << " bytes";
  }
}

TEST(UndecodableLines, LogsTheFirstFewThenSumsUpTheRestWhenTheReadingEnds) {
  struct Case {
    int64_t lines;
    int logged;
    std::string summary;  // empty: none
  };
  // The summary appears only once something was held back: 5 lines give none, while 6 give "1
  // more" and "6 in all".
  const Case cases[] = {
      {0, 0, ""},
      {UndecodableLines::kLoggedLines, UndecodableLines::kLoggedLines, ""},
      {UndecodableLines::kLoggedLines + 1, UndecodableLines::kLoggedLines,
       "1 more undecodable lines of d/1 not logged, 6 in all\n"},
      {1000000, UndecodableLines::kLoggedLines, "999995 more undecodable lines of d/1 not logged, 1000000 in all\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    agent::testing::LogReader log;
    {
      // The inner block matters: the summary is written by the destructor, so it must end before
      // the final counts are taken.
      UndecodableLines undecodable("d/1");
      for (int64_t i = 0; i < c.lines; ++i) {
        undecodable.Add("line " + std::to_string(i), "syntax error");
      }
      EXPECT_EQ(log.Count("more undecodable lines"), 0) << "summed up only at the end";
    }
    EXPECT_EQ(log.Count("[receiver][ReadThroughBuff] unmarshal failed, content: line "), c.logged);
    EXPECT_EQ(log.Count("[receiver][ReadThroughBuff] unmarshal failed, content: line 0, err=syntax error\n"),
              c.lines > 0 ? 1 : 0);
    EXPECT_EQ(log.Count("more undecodable lines"), c.summary.empty() ? 0 : 1);
    if (!c.summary.empty()) {
      EXPECT_EQ(log.Count("[receiver][ReadThroughBuff] " + c.summary), 1) << log.Text();
    }
  }
}

}  // namespace
}  // namespace agent::cache
