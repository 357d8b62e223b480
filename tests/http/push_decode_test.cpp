#include "http/push_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace agent::http {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A textual record whose unknown key holds a list nested `depth` levels: the
// body is nested depth + 2 levels.
std::string recordWithDeepExtra(size_t depth) {
  return R"([{"Metric":"a","Endpoint":"h","Value":"x","Extra":)" + nested(depth) + "}]";
}

// Unknown keys may hold nesting up to the bound; beyond it, and in the deep
// list the update_body fuzz target was fed (which ran the decoder off the
// stack), the body is refused whole instead of recursing level by level.
TEST(DecodePushBody, NestingIsBounded) {
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
  };
  const Case cases[] = {
      {"deep unknown key at the bound", recordWithDeepExtra(9998), true},
      {"deep unknown key past the bound", recordWithDeepExtra(9999), false},
      {"a million nested lists", nested(1000000), false},
      {"a million nested objects in a record",
       R"([{"Metric":"a","Endpoint":"h","Value":1,"Extra":)" + std::string(1000000, '{') + "}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushRecords decoded = DecodePushBody(c.body);
    if (c.decodes) {
      ASSERT_TRUE(std::holds_alternative<std::vector<TextValue>>(decoded));
      EXPECT_EQ(std::get<std::vector<TextValue>>(decoded).size(), 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<PushDecodeError>(decoded));
      EXPECT_EQ(std::get<PushDecodeError>(decoded), PushDecodeError::kBadBody);
    }
  }
}

}  // namespace
}  // namespace agent::http
