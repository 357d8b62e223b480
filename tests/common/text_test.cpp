#include "common/text.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(EqualFoldTest, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"interval", "interval", true},
      {"Interval", "iNTERVAL", true},
      {"listen_port", "LISTEN_PORT", true},
      {"", "", true},
      {"interval", "intervals", false},
      {"", "a", false},
      {"ip", "zk", false},
      // Bytes that differ from a letter by the case bit are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"_", "\x7f", false},
      // UTF-8 letters are compared as they are.
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
      {"\xc3\xa9T\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(EqualFoldTest, ComparesEmbeddedNulBytes) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(EqualFold("a\0B"sv, "A\0b"sv));
  EXPECT_FALSE(EqualFold("a\0b"sv, "a\0c"sv));
  EXPECT_FALSE(EqualFold("a\0"sv, "a"sv));
}

}  // namespace
}  // namespace agent
