/*
 * Checks a scan that tells whether JSON text nests lists and objects no deeper than a bound, here
 * 3, ignoring brackets inside strings.
 */
#include "common/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(JsonNestingWithin, CountsListsAndObjectsOutsideStringsOnly) {
  const struct {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"flat", R"([{"a":1}])", true},
      {"at the bound", std::string(3, '[') + std::string(3, ']'), true},
      {"one past the bound", std::string(4, '[') + std::string(4, ']'), false},
      {"unclosed, past the bound", std::string(4, '{'), false},
      {"siblings do not add up", "[[[]],[[]],[[]]]", true},
      {"brackets inside a string", R"(["[[[[{{{{"])", true},
      {"an escaped quote does not end the string", R"(["\"[[[[["])", true},
      {"an escaped backslash does end it", R"(["\\",[[[[]]]]])", false},
      {"stray closers do not go below zero", "]]]][[[[", false},
  };
  // In "]]]][[[[" a depth that fell to -4 would climb back only to 0 and pass. Held at zero, it
  // reaches 4 and fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonNestingWithin(c.text, 3), c.within);
  }
}

}  // namespace
}  // namespace agent
