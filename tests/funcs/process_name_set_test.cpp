#include "funcs/process_name_set.h"

#include <gtest/gtest.h>

namespace agent::funcs {
namespace {

// Every name is a literal byte string: the answer is the one text::find
// gives name by name, for names with pattern characters, overlapping names,
// the empty name and bytes that are not UTF-8.
TEST(ProcessNameSet, FindsWhatSearchingNameByNameFinds) {
  const std::vector<std::string> names = {
      "nginx", "ngin", "a.c", ".*", "x+y", "(paren", "[br", "back\\slash", "^start", "end$", "", "caf\xe9", "\xff\xfe",
      "nginx",
  };
  const std::vector<std::string> texts = {
      "/usr/sbin/nginx -g daemon off;", "abc", "a.c", "x+y z", "(paren) [br]", "back\\slash", "^start end$",
      "caf\xe9 au lait", "bin\xff\xfe", "", "nothing here",
  };
  std::vector<const std::string*> pointers;
  for (const std::string& n : names) pointers.push_back(&n);
  const ProcessNameSet set(pointers);
  std::vector<size_t> got;
  for (const std::string& text : texts) {
    std::vector<size_t> want;
    for (size_t i = 0; i < names.size(); ++i) {
      if (text.find(names[i]) != std::string::npos) want.push_back(i);
    }
    set.Find(text, got);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ProcessNameSet, NoNamesFindNothing) {
  const ProcessNameSet set({});
  EXPECT_TRUE(set.Empty());
  std::vector<size_t> got = {7};
  set.Find("anything", got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace agent::funcs
