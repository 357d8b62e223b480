/*
 * Checks the strict number parsers whose error texts other readers pass on. Both take the whole
 * text or fail: nothing is trimmed, and the message quotes the input as it was given.
 */
#include "sys/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace agent::sys {
namespace {

TEST(ParseUint, AcceptsOnlyPlainDecimalDigits) {
  EXPECT_EQ(ParseUint("0").value(), 0u);
  // This is 2^64 - 1, the largest value that fits. One more is reported as out of range, not as
  // bad syntax.
  EXPECT_EQ(ParseUint("18446744073709551615").value(), 18446744073709551615u);
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"x", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"12 ", "strconv.ParseUint: parsing \"12 \": invalid syntax"},
      {"1.5", "strconv.ParseUint: parsing \"1.5\": invalid syntax"},
      {"18446744073709551616", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> r = ParseUint(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ParseFloat, AcceptsSignedDecimalsAndExponents) {
  EXPECT_DOUBLE_EQ(ParseFloat("0.52").value(), 0.52);
  EXPECT_DOUBLE_EQ(ParseFloat("+3").value(), 3);
  EXPECT_DOUBLE_EQ(ParseFloat("-2.5e3").value(), -2500);
  // A double cannot hold this integer exactly; the text and the literal both round to 2^63.
  EXPECT_DOUBLE_EQ(ParseFloat("9223372036854775807").value(), 9223372036854775807.0);
  EXPECT_TRUE(std::isinf(ParseFloat("inf").value()));
  // One sign at most is accepted, and it needs digits after it. Although "inf" parses, other words
  // such as "unlimited" do not.
  for (const char* text : {"", "abc", "1,5", "1.5x", " 1", "unlimited", "+-1", "+"}) {
    SCOPED_TRACE(text);
    Result<double> r = ParseFloat(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string("strconv.ParseFloat: parsing \"") + text + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace agent::sys
