/*
 * Checks how text is cut into fields and lines and trimmed at its ends. strings() copies the views
 * that come back into owned strings, so a result can be compared with plain literals.
 */
#include "sys/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::sys {
namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(Fields, SplitsOnAnyRunOfWhiteSpace) {
  EXPECT_EQ(strings(Fields("  MemTotal:\t 1000 kB \r\n")), (std::vector<std::string>{"MemTotal:", "1000", "kB"}));
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields(" \t\n").empty());
}

TEST(Lines, KeepsALastLineWithoutLineEndAndDropsLineEnds) {
  EXPECT_EQ(strings(Lines("a\nb\r\n\nc")), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(strings(Lines("a\n")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Lines("").empty());
  std::string longLine(100000, 'x');
  // The joined text is a temporary that lasts until this full expression ends, so strings() copies
  // the views while it exists.
  EXPECT_EQ(strings(Lines(longLine + "\nend")), (std::vector<std::string>{longLine, "end"}));
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t1234\n"), "1234");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("  "), "");
}

}  // namespace
}  // namespace agent::sys
