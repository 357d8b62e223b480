// Configuration strings with bytes that are not UTF-8.

#include "config/repaired_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config_json.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;

// Three bytes long, so each replacement can make the text longer: one bad byte grows it by two.
// That is why columns have to be translated back later on.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The repair works inside strings only, so the bodies in the table below need the quotes around
// them.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RepairedJsonTest, ReplacesEachMaximalIllFormedSubpartInsideStrings) {
  const std::string r = kReplacement;
  // One replacement stands for the longest run that could still have begun a valid sequence. E2 82
  // is such a run, so "\xE2\x82z" gives one replacement and the z. In E0 80 AF the 80 may not
  // follow E0, so each of the three bytes is replaced by itself. The byte that breaks a sequence
  // is looked at afresh, which is how the "(" and the valid C3 A9 survive.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"well-formed text of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"bytes that never occur", "\xFE\xFF", times(2, r)},
      {"lead byte before a quote", "10.0.0.1\xC3", "10.0.0.1" + r},
      {"three-byte sequence cut short", "\xE2\x82z", r + "z"},
      {"four-byte sequence cut short", "\xF0\x9F\x98", r},
      {"cut short before a valid sequence", "\xE2\xC3\xA9", r + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", times(2, r)},
      {"overlong three-byte", "\xE0\x80\xAF", times(3, r)},
      {"surrogate", "\xED\xA0\x80", times(3, r)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", times(4, r)},
      {"lead byte F5", "\xF5\x80", times(2, r)},
      {"ASCII inside a cut sequence stays", "\xE2(\xA1", r + "(" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairedJson repaired(quoted(c.body));
    EXPECT_EQ(repaired.text(), quoted(c.want));
    // The flag must be false for well-formed text, even when it has characters beyond ASCII.
    EXPECT_EQ(repaired.changed(), c.body != c.want);
  }
}

TEST(RepairedJsonTest, FollowsStringsAndLeavesEverythingElse) {
  const std::string r = kReplacement;
  // Finding the end of a string depends on counting backslashes correctly: after an escaped quote
  // the string goes on and the bad byte is replaced, after an escaped backslash the quote closes
  // it and the byte outside stays. The byte right behind a backslash also stays. What is left
  // alone reaches the parser, which can then report it.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"keys are strings too", "{\"ip\xFF\": 1}", "{\"ip" + r + "\": 1}"},
      {"an escaped quote does not end the string", "[\"a\\\"\xFF\"]", "[\"a\\\"" + r + "\"]"},
      {"an escaped backslash does", "[\"a\\\\\", \xFF]", "[\"a\\\\\", \xFF]"},
      {"outside strings", "{\xFF\"a\": \x80}", "{\xFF\"a\": \x80}"},
      {"the byte after a backslash", "[\"\\\xFF\"]", "[\"\\\xFF\"]"},
      {"a backslash at the very end", "[\"\\", "[\"\\"},
      {"an unterminated string", "[\"\xFF", "[\"" + r},
      {"no strings", "[1, 2]", "[1, 2]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepairedJson(c.text).text(), c.want);
  }
}

TEST(RepairedJsonTest, ColumnsOfTheOriginalText) {
  // Line 2 holds two replacements (one byte and two bytes became three each);
  // line 3 none.
  RepairedJson repaired("{\"a\": 1,\n\"b\": \"\xFFx\xE2\x82\", \"c\": 2,\n\"d\": 3}");
  const std::string& text = repaired.text();
  std::size_t line2 = text.find("\"b\"");
  std::size_t afterC = text.find("\"c\"");
  std::size_t line3 = text.find("\"d\"");

  EXPECT_EQ(repaired.Column(line2 + 3), 3u);
  EXPECT_EQ(repaired.OriginalColumn(line2 + 3), 3u);
  // The argument is an offset in the repaired text, and the column counts the bytes of the line
  // before it. Up to "c" that is 16 in the repaired line. The first replacement added two bytes
  // and the second one, so the original column is 16 - 2 - 1 = 13.
  EXPECT_EQ(repaired.Column(afterC), 16u);
  EXPECT_EQ(repaired.OriginalColumn(afterC), 13u);
  EXPECT_EQ(repaired.Column(line3 + 3), 3u);
  EXPECT_EQ(repaired.OriginalColumn(line3 + 3), 3u);
  // The parser counts one place past the end at the end of the input.
  EXPECT_EQ(repaired.OriginalColumn(text.size() + 1), repaired.Column(text.size() + 1));
}

TEST(ParseConfigUtf8Test, BadBytesInStringsReadAsReplacementCharacters) {
  // The C3 before "(" is a lead byte without its continuation, so it alone is replaced and the "("
  // stays part of the path.
  auto parsed = ParseConfig(
      "{\"zk\": \"10.0.0.5:2181\xFF\", \"log\": {\"logdir\": \"/var/log/\xC3(x\"},"
      " \"collector\": {\"ifaceprefix\": [\"eth\x80\"]}, \"transfer\": {\"ns\xFF\": \"/ns\"}}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const GlobalConfig& c = parsed.value();
  EXPECT_EQ(c.zk, "10.0.0.5:2181" + kReplacement);
  EXPECT_EQ(c.Log().logdir, "/var/log/" + kReplacement + "(x");
  EXPECT_THAT(c.Collector().ifaceprefix, ::testing::ElementsAre("eth" + kReplacement));
  // A key spelled with a bad byte names no field.
  ASSERT_TRUE(c.transfer);
  // The section itself is still there; only the misspelled key in it is ignored, like other
  // unknown keys, and does not fail the parse.
  EXPECT_EQ(c.transfer->ns, "");
  // The writer gives the same text back.
  EXPECT_THAT(ToJson(c), HasSubstr("\"zk\":\"10.0.0.5:2181" + kReplacement + "\""));
}

TEST(ParseConfigUtf8Test, OtherErrorsAreReportedAsBefore) {
  // Each text with bad bytes fails exactly as the same text with the bad bytes
  // written as as many plain letters would: same place, same words.
  struct Case {
    const char* name;
    std::string text;
    std::string plain;
  } cases[] = {
      {"syntax error after a bad byte on the same line", "{\"zk\": \"\xFF\xFE\", \"ip\" 1}",
       "{\"zk\": \"xx\", \"ip\" 1}"},
      {"syntax error on a later line", "{\"zk\": \"\xFF\",\n\"ip\": }", "{\"zk\": \"x\",\n\"ip\": }"},
      {"syntax error after bad bytes on two lines", "{\"a\": \"\xE2\x82\",\n \"zk\": \"\xC3\", \"ip\" ]}",
       "{\"a\": \"xx\",\n \"zk\": \"x\", \"ip\" ]}"},
      {"missing end", "{\"zk\": \"\xFF\"", "{\"zk\": \"x\""},
      {"wrong type", "{\"zk\": \"\xFF\", \"ip\": 1}", "{\"zk\": \"x\", \"ip\": 1}"},
  };
  // The plain text has one letter for each bad byte, not for each replacement: E2 82 is matched by
  // "xx" although it is repaired to one character. The messages can therefore agree only if places
  // are counted in the bytes of the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfig(c.text);
    auto plain = ParseConfig(c.plain);
    ASSERT_FALSE(parsed.ok());
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(parsed.error().message, plain.error().message);
  }

  // When the text the parser last read holds a repaired string, the message
  // shows U+FFFD there; the place is still the file's.
  struct Place {
    std::string text;
    std::string want;
  } places[] = {
      {"{\"zk\": \"\xFF\", \xFF}", "line 1, column 13: syntax error while parsing object key - invalid literal"},
      {"{\"zk\": \"\xFF\xFE",
       "line 1, column 11: syntax error while parsing value - invalid string: missing closing quote"},
  };
  // In the first text the stray byte is at column 15 after the repair; the one replacement before
  // it added two bytes, so the file's column is 13. In the second, two replacements added four
  // bytes, and the end of input at 15 becomes 11.
  for (const Place& p : places) {
    SCOPED_TRACE(p.want);
    auto parsed = ParseConfig(p.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message, HasSubstr(p.want));
  }
}

}  // namespace
}  // namespace agent::config
