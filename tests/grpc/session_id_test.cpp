#include "grpc/session_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace agent::grpc {
namespace {

// The version and variant bits are set over random bytes: only many draws
// show that no byte ever leaks into them.
TEST(NewSessionId, ManyDrawsAreDistinctVersion4Uuids) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewSessionId();
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The bits below the variant stay random.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

}  // namespace
}  // namespace agent::grpc
