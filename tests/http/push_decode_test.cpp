#include "http/push_decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace agent::http {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A textual record whose unknown key holds a list nested `depth` levels: the
// body is nested depth + 2 levels.
std::string recordWithDeepExtra(size_t depth) {
  return R"([{"Metric":"a","Endpoint":"h","Value":"x","Extra":)" + nested(depth) + "}]";
}

// The same with a numeric value.
std::string numericRecordWithDeepExtra(size_t depth) {
  return R"([{"Metric":"a","Endpoint":"h","Value":1,"Extra":)" + nested(depth) + "}]";
}

// Unknown keys may hold nesting up to the bound; beyond it, and in the deep
// list the update_body fuzz target was fed (which ran the decoder off the
// stack), the body is refused whole instead of recursing level by level.
TEST(DecodePushBody, NestingIsBounded) {
  enum Expect { kTextual, kNumeric, kRefused };
  struct Case {
    const char* name;
    std::string body;
    Expect expect;
  };
  const Case cases[] = {
      {"deep unknown key at the bound", recordWithDeepExtra(9998), kTextual},
      {"deep unknown key past the bound", recordWithDeepExtra(9999), kRefused},
      {"deep unknown key of a numeric record at the bound", numericRecordWithDeepExtra(9998), kNumeric},
      {"deep unknown key of a numeric record past the bound", numericRecordWithDeepExtra(9999), kRefused},
      {"a million nested lists", nested(1000000), kRefused},
      {"a million nested objects in a record",
       R"([{"Metric":"a","Endpoint":"h","Value":1,"Extra":)" + std::string(1000000, '{') + "}]", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushRecords decoded = DecodePushBody(c.body);
    switch (c.expect) {
      case kTextual:
        ASSERT_TRUE(std::holds_alternative<std::vector<TextValue>>(decoded));
        EXPECT_EQ(std::get<std::vector<TextValue>>(decoded).size(), 1u);
        break;
      case kNumeric:
        ASSERT_TRUE(std::holds_alternative<std::vector<MetricValuePtr>>(decoded));
        EXPECT_EQ(std::get<std::vector<MetricValuePtr>>(decoded).size(), 1u);
        break;
      case kRefused:
        ASSERT_TRUE(std::holds_alternative<PushDecodeError>(decoded));
        EXPECT_EQ(std::get<PushDecodeError>(decoded), PushDecodeError::kBadBody);
        break;
    }
  }
}

// What the generic reader makes of `body` as a list of numeric records: the
// records, or nothing when it refuses the body.
std::optional<std::vector<std::string>> genericNumeric(const std::string& body) {
  if (!nlohmann::json::accept(body)) return std::nullopt;
  orvane3::TransferRequest request;
  if (!proto::FromJson("{\"MetricValues\":" + body + "}", request)) return std::nullopt;
  std::vector<std::string> records;
  for (const auto& v : request.metricvalues()) records.push_back(v.SerializeAsString());
  return records;
}

// Numeric bodies are decoded without the generic reader's document; whatever
// the body, the records are those the generic reader takes, and a body it
// refuses is not taken as numeric records.
TEST(DecodePushBody, NumericRecordsAreThoseOfTheGenericReader) {
  const std::string record = R"({"Metric":"m","Endpoint":"h","Tags":"a=b","Value":1.5,"Timestamp":1700000000})";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"two records", "[" + record + "," + R"({"Metric":"n","Endpoint":"h","Value":2,"Frequency":60})" + "]"},
      {"every kind of white space", " \t\r\n[ \n" + record + " \t,\r\n " + record + "\n] \n"},
      {"empty list", "[]"},
      {"empty list with space", " [ \n ] "},
      {"empty record", "[{}]"},
      {"keys in any letter case", R"([{"metric":"m","ENDPOINT":"h","vAlUe":3,"timeStamp":5}])"},
      {"unknown keys holding brackets in strings",
       R"([{"Metric":"m","Extra":{"x":"}]\"{[","y":[1,{"z":null}],"w":"\\"},"Value":1}])"},
      {"escapes in strings", R"([{"Metric":"a\"b\\c\u00e9\ud83d\ude00","Endpoint":"\/h\n","Value":1}])"},
      {"the same key twice", R"([{"Metric":"a","Value":1,"Metric":"b"}])"},
      {"two spellings of a key", R"([{"metric":"a","Metric":"b","Value":1}])"},
      {"null field", R"([{"Metric":null,"Endpoint":"h","Value":1}])"},
      {"exponent and negative zero", R"([{"Value":-0,"Timestamp":1e3}])"},
      {"fractional time stamp", R"([{"Value":1,"Timestamp":1.5}])"},
      {"time stamp out of range", R"([{"Value":1,"Timestamp":9223372036854775808}])"},
      {"textual value", R"([{"Metric":"m","Endpoint":"h","Value":"x"}])"},
      {"boolean value", R"([{"Value":true}])"},
      {"null record", "[null]"},
      {"null after a record", "[" + record + ",null]"},
      {"list in the list", "[[" + record + "]]"},
      {"object instead of a list", record},
      {"trailing comma", "[" + record + ",]"},
      {"missing comma", "[" + record + " " + record + "]"},
      {"text after the list", "[" + record + "] x"},
      {"bracket after the list", "[" + record + "]]"},
      {"NUL after the list", "[" + record + "]" + nul},
      {"NUL inside the list", "[" + record + nul + "]"},
      {"byte order mark", "\xEF\xBB\xBF[" + record + "]"},
      {"unterminated string", R"([{"Metric":"m}])"},
      {"unclosed list", "[" + record},
      {"unclosed record", R"([{"Value":1])"},
      {"mismatched brackets in an unknown key", R"([{"Value":1,"x":{]}])"},
      {"raw line feed in a string", "[{\"Metric\":\"a\nb\",\"Value\":1}]"},
      {"bytes that are not UTF-8", "[{\"Metric\":\"\xff\",\"Value\":1}]"},
      {"empty body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = genericNumeric(c.body);
    PushRecords decoded = DecodePushBody(c.body);
    const auto* numeric = std::get_if<std::vector<MetricValuePtr>>(&decoded);
    ASSERT_EQ(numeric != nullptr, expected.has_value());
    if (numeric == nullptr) continue;
    std::vector<std::string> records;
    for (const auto& v : *numeric) records.push_back(v->SerializeAsString());
    EXPECT_EQ(records, *expected);
  }
}

}  // namespace
}  // namespace agent::http
