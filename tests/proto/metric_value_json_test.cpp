/*
 * Checks `MetricValueFromJson`, a reader for this one message type, against the generic
 * `FromJson`, which serves as the reference. Fixed lines, torn lines, random edits and strings
 * with special bytes at shifting offsets all pass through `ExpectSameAsGenericReader`, which
 * compares the verdicts and the resulting bytes. The tests therefore mostly do not say whether an
 * input is good; they only demand that both readers agree. The last two tests check the special
 * reader directly, on the writer's output and on a failed read.
 */
#include "proto/metric_value_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace agent::proto {
namespace {

using Value = orvane3::TransferRequest_MetricValue;

// Both readers on one text: the same verdict and, when accepted, the same
// message to the bit (a negative zero included).
void ExpectSameAsGenericReader(const std::string& text) {
  Value generic;
  Value special;
  // Both messages start with old content, so a reader that forgets to clear it gives different
  // bytes from one that does.
  generic.set_metric("left over");
  special.set_metric("left over");
  const Status want = FromJson(text, generic);
  const Status got = MetricValueFromJson(text, special);
  // A fatal failure leaves only this helper, not the test that called it, which is why the loops
  // with many inputs check `HasFatalFailure` afterwards. The error texts may differ between the
  // readers, so they are printed but not compared.
  ASSERT_EQ(want.ok(), got.ok()) << "text: " << text << "\ngeneric: " << (want ? "ok" : want.error().message)
                                 << "\nspecial: " << (got ? "ok" : got.error().message);
  // This also runs when both readers refused the text, so they must agree on what a failed read
  // leaves behind.
  EXPECT_EQ(generic.SerializeAsString(), special.SerializeAsString()) << text;
  if (!got.ok()) {
    EXPECT_FALSE(got.error().message.empty()) << text;
  }
}

// For example, a depth of 2 gives `{"Metric":"m","x":[[]]}` when closed and `{"Metric":"m","x":[[`
// when not. The nesting sits under an unknown key, so it tests how skipped values are handled.
// `depth` must not be negative, because it is cast to an unsigned size.
std::string Nested(int depth, bool closed) {
  std::string inner(static_cast<std::size_t>(depth), '[');
  if (closed) inner.append(static_cast<std::size_t>(depth), ']');
  return R"({"Metric":"m","x":)" + inner + (closed ? "}" : "");
}

// The order matters at the start: other tests take the first line for the torn prefixes and the
// first two as seeds for random edits, so these must stay good lines. Lines added further down are
// picked up by the agreement test without other changes.
const std::vector<std::string>& Lines() {
  // Texts with a NUL inside are built with their length, since a literal alone would end at the
  // NUL and test something else. Several numbers sit on rounding edges: 9007199254740993 is 2^53 +
  // 1, which no double holds, and 2.4703282292062328e-324 is just over half the smallest positive
  // double, so it rounds up to that instead of down to zero.
  static const std::vector<std::string> lines = {
      // Good lines: the writer's form, spellings of the keys, white space.
      R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"core=1,name=x","Value":12.3,"Timestamp":1800000000,"MetricType":"gauge","Frequency":60})",
      R"({"metric":"a","ENDPOINT":"b","tAgS":"c","value":1.5,"TIMESTAMP":7,"metrictype":"g","FREQUENCY":60})",
      "{}",
      " \t\r\n{ \"Metric\" : \"a\" ,\n\"Value\" :\t1 } \r\n",
      R"({"Metric":"m","Unknown":1,"other":{"a":[1,{"b":null}],"c":"d"},"more":[[],{},"x",true,false,null,-1.5e3]})",
      // Several keys for one field: the last identical key wins at the place
      // of the first; other spellings are applied in order; null keeps.
      R"({"Metric":1,"Metric":"a"})",
      R"({"metric":"b","Metric":"a","metric":"c"})",
      R"({"Metric":"a","metric":null})",
      R"({"Metric":"a","Metric":null})",
      R"({"Met\u0072ic":"x","Metric":5})",
      R"({"Met\u0072ic":5,"Metric":"x"})",
      R"({"Value":1,"value":"x"})",
      R"({"Value":"x","Value":2})",
      R"({"Value":2,"VALUE":3,"value":4,"Value":5})",
      R"({"Timestamp":1,"timestamp":2.5,"Timestamp":3,"timestamp":4})",
      // Wrong types and nulls.
      R"({"Metric":1})",
      R"({"Tags":true})",
      R"({"Endpoint":{}})",
      R"({"MetricType":[]})",
      R"({"Value":"1"})",
      R"({"Value":false})",
      R"({"Value":[1]})",
      R"({"Timestamp":"7"})",
      R"({"Frequency":{"a":1}})",
      R"({"Metric":null,"Value":null,"Timestamp":null,"Frequency":null,"Tags":null})",
      // Escapes and Unicode.
      R"({"Metric":"\"\\\/\b\f\n\r\t"})",
      R"({"Metric":"\u00e9\u00E9\u4e2d\uD83D\uDE00\u0000"})",
      R"({"Metric":"\uD83D"})",
      R"({"Metric":"\uDE00"})",
      R"({"Metric":"\uD83Dx"})",
      R"({"Metric":"\uD83D\u0041"})",
      R"({"Metric":"\u12"})",
      R"({"Metric":"\u12G4"})",
      R"({"Metric":"\x"})",
      R"({"Metric":"\'"})",
      "{\"Metric\":\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"}",
      "{\"Metric\":\"\xC3\"}",
      "{\"Metric\":\"\xFF\"}",
      "{\"Metric\":\"\xC0\xAF\"}",
      "{\"Metric\":\"\xED\xA0\x80\"}",
      "{\"Metric\":\"\xF4\x90\x80\x80\"}",
      "{\"Metric\":\"\xE0\x80\xAF\"}",
      "{\"Metric\":\"a\x01\"}",
      "{\"Metric\":\"a\tb\"}",
      "{\"M\xC3\xA9tric\":\"a\"}",
      "{\"x\":\"\xFF\"}",
      // Numbers in every form.
      R"({"Value":0})",
      R"({"Value":-0})",
      R"({"Value":-0.0})",
      R"({"Value":0e0})",
      R"({"Value":1e3})",
      R"({"Value":1E+3})",
      R"({"Value":1.5e-3})",
      R"({"Value":-2.25E-2})",
      R"({"Value":0.1})",
      R"({"Value":123456789012345678901234567890})",
      R"({"Value":18446744073709551615})",
      R"({"Value":18446744073709551616})",
      R"({"Value":-9223372036854775808})",
      R"({"Value":-9223372036854775809})",
      R"({"Value":9007199254740993})",
      R"({"Value":1.7976931348623157e308})",
      R"({"Value":1e308})",
      R"({"Value":1e309})",
      R"({"Value":-1e309})",
      R"({"Value":1e99999})",
      R"({"Value":1e-400})",
      R"({"Value":-1e-400})",
      R"({"Value":5e-324})",
      R"({"Value":2.4703282292062328e-324})",
      R"({"Value":01})",
      R"({"Value":-01})",
      R"({"Value":+1})",
      R"({"Value":.5})",
      R"({"Value":1.})",
      R"({"Value":-})",
      R"({"Value":1e})",
      R"({"Value":1e+})",
      R"({"Value":0x10})",
      R"({"Value":NaN})",
      R"({"Value":Infinity})",
      R"({"Value":-Infinity})",
      R"({"Value":1_000})",
      R"({"Timestamp":1.0})",
      R"({"Timestamp":1e3})",
      R"({"Timestamp":-0})",
      R"({"Timestamp":9223372036854775807})",
      R"({"Timestamp":9223372036854775808})",
      R"({"Timestamp":-9223372036854775808})",
      R"({"Timestamp":-9223372036854775809})",
      R"({"Timestamp":18446744073709551615})",
      R"({"Timestamp":18446744073709551616})",
      R"({"Frequency":true})",
      R"({"Frequency":-60})",
      R"({"x":01})",
      R"({"x":1e400})",
      R"({"x":[1e-400]})",
      // Not an object, torn or trailing input.
      "",
      "   ",
      "[]",
      R"("x")",
      "1",
      "null",
      "true",
      R"({"Metric":"a")",
      R"({"Metric":"a",})",
      R"({"Metric" "a"})",
      R"({"Metric":"a" "Value":1})",
      R"({Metric:"a"})",
      R"({'Metric':'a'})",
      R"({"Metric":"a"}x)",
      R"({"Metric":"a"},)",
      R"({} {})",
      R"({"x":nul})",
      R"({"x":tru})",
      R"({"x":True})",
      R"({"x":[1,]})",
      R"({"x":[,1]})",
      R"({"x":{"a"}})",
      R"({"x":{"a":1,}})",
      R"({"x":{1:2}})",
      R"({"x":[}})",
      R"({"x":{]})",
      std::string("{\"Metric\":\"a\"}\0", 15),
      std::string("{\"Metric\":\"a\"} \0 trailing", 25),
      std::string("{\"Metric\":\"a\"\0}", 15),
      std::string("\0{\"Metric\":\"a\"}", 15),
      std::string("{\"Metric\":\0\"a\"}", 15),
      "{\"Metric\":\"a\"} // comment",
      // A byte order mark is accepted at the very start only.
      "\xEF\xBB\xBF{\"Metric\":\"a\"}",
      "\xEF\xBB{\"Metric\":\"a\"}",
      " \xEF\xBB\xBF{\"Metric\":\"a\"}",
      "\xEF\xBB\xBF",
      // Nesting and huge values.
      Nested(1000, true),
      Nested(1000, false),
      R"({"Metric":")" + std::string(100000, 'x') + R"("})",
      R"({"Value":)" + std::string(500, '9') + "}",
      R"({"Value":0.)" + std::string(500, '1') + "}",
      R"({"Timestamp":)" + std::string(400, '1') + "}",
  };
  return lines;
}

TEST(MetricValueFromJsonTest, AgreesWithTheGenericReaderOnGoodAndBadLines) {
  for (const std::string& line : Lines()) {
    ExpectSameAsGenericReader(line);
  }
}

TEST(MetricValueFromJsonTest, AgreesOnEveryTornPrefix) {
  const std::string line = Lines().front();
  // The range includes both ends: the empty text and the complete line.
  for (std::size_t n = 0; n <= line.size(); ++n) {
    ExpectSameAsGenericReader(line.substr(0, n));
  }
}

// Random edits of good lines with bytes that matter to JSON: the two readers
// must still agree on every result.
TEST(MetricValueFromJsonTest, AgreesOnRandomEdits) {
  std::string alphabet = "{}[]:,\"\\/ u0189eE.+-xnulltrue\xC3\xA9\xFF\x01\tDd";
  // The NUL is added separately because the literal above would end at it.
  alphabet.push_back('\0');
  // The two seeds written here add what the first two lack: a surrogate pair, a nested unknown
  // value, a second spelling of a key, the largest int64, a negative zero and an exponent.
  const std::vector<std::string> seeds = {
      Lines()[0],
      Lines()[1],
      R"({"Metric":"\u00e9\ud83d\ude00","Value":-1.5e-7,"x":[{"y":null}],"metric":"b"})",
      R"({"Timestamp":9223372036854775807,"Frequency":-0,"Value":1E+2})",
  };
  // The fixed seed makes a failure repeatable. The numbers are taken straight from the generator,
  // whose sequence the standard fixes, and not through a distribution, whose results may differ
  // between libraries.
  std::mt19937 rng(20240501);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // `at` may equal the size, so that an insertion can also append. Replacing and erasing
        // have no byte to act on there, hence their checks, and such an edit changes nothing.
        // Adding one also keeps the divisor from being zero.
        const std::size_t at = rng() % (text.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            if (at < text.size()) text[at] = c;
            break;
          case 1:
            text.insert(at, 1, c);
            break;
          default:
            if (at < text.size()) text.erase(at, 1);
        }
      }
      ExpectSameAsGenericReader(text);
      // Stops at the first differing verdict instead of repeating similar failures through the
      // remaining rounds.
      if (HasFatalFailure()) return;
    }
  }
}

// Strings are scanned several bytes at a time: each byte that ends a plain
// run, at every place within such a step, in a key and in a value.
TEST(MetricValueFromJsonTest, AgreesOnEveryByteThatEndsAPlainRunAtEveryOffset) {
  // Besides the quote, the escapes and the control bytes, the list has valid characters of two and
  // three bytes, a byte that never occurs in UTF-8, a lead byte without its continuation and a
  // continuation without its lead. 0x7F lies next to these groups but is allowed in a string.
  const std::vector<std::string> specials = {"\"",       "\\n",          "\\u00e9", "\x01", "\x1F", "\x7F",
                                             "\xC3\xA9", "\xE2\x82\xAC", "\xFF",    "\xC3", "\x80"};
  for (const std::string& special : specials) {
    // Offsets 0 to 17 put the special byte at each place of a step of up to 16 bytes and just
    // beyond it.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      // The 16 plain bytes behind the special one make the scan resume after it. With a quote the
      // string ends early instead, and both readers must refuse the rest.
      const std::string text = std::string(offset, 'a') + special + "bcdefghijklmnopq";
      ExpectSameAsGenericReader(R"({"Metric":")" + text + R"(","Value":1})");
      // As a key the text is unknown, so its value is skipped; `Tags` behind it shows whether
      // reading goes on at the right place.
      ExpectSameAsGenericReader(R"({")" + text + R"(":"x","Tags":"t"})");
      if (HasFatalFailure()) return;
    }
  }
}

TEST(MetricValueFromJsonTest, ReadsWhatTheWriterWrote) {
  Value v;
  v.set_metric("proc.name\t\"x\"\\ \xC3\xA9");
  v.set_endpoint("10.0.0.1");
  v.set_tags("a=b,c=d");
  v.set_value(-0.000123);
  v.set_timestamp(-5);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  std::string text;
  // This has to be fatal: a refused write appends nothing, and the read below would then fail for
  // an unrelated reason.
  ASSERT_TRUE(AppendJson(v, text));
  Value back;
  ASSERT_TRUE(MetricValueFromJson(text, back).ok()) << text;
  EXPECT_EQ(back.SerializeAsString(), v.SerializeAsString());
}

TEST(MetricValueFromJsonTest, AFailedReadLeavesTheValueCleared) {
  Value v;
  v.set_metric("old");
  // The good `Metric` comes before the bad `Value`, so a reader that stores fields as it goes has
  // to drop "new" again. The error must also name the key at fault.
  const Status s = MetricValueFromJson(R"({"Metric":"new","Value":"x"})", v);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("Value"), std::string::npos) << s.error().message;
  EXPECT_EQ(v.SerializeAsString(), "");
}

}  // namespace
}  // namespace agent::proto
