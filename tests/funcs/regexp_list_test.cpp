/*
 * Checks a list of RE2 expressions used as a white list (flag true) or a black list (flag false),
 * and how expressions that do not compile are reported. A list is compiled once and then asked
 * about many texts.
 */
#include "funcs/regexp_list.h"

#include <gtest/gtest.h>

namespace agent::funcs {
namespace {

TEST(CheckRegexpList, WhiteAndBlackListUse) {
  // In each row black is the opposite of white: the flag decides whether a match means yes or no.
  // An empty list thus admits nothing as a white list and bars nothing as a black list.
  struct Case {
    const char* name;
    std::vector<std::string> list;
    const char* text;
    bool white;  // flag true
    bool black;  // flag false
  } cases[] = {
      {"empty list", {}, "/dev/sda1", false, true},
      {"matches anywhere", {"sda"}, "/dev/sda1", true, false},
      {"anchors are honoured", {"^sda"}, "/dev/sda1", false, true},
      {"one of several", {"nvme", "1$"}, "/dev/sda1", true, false},
      {"none of several", {"nvme", "^tmpfs$"}, "/dev/sda1", false, true},
      {"RE2 syntax", {R"(^/dev/sd[a-z]\d+$)"}, "/dev/sdb12", true, false},
      {"invalid alone matches nothing", {"("}, "(", false, true},
      {"invalid beside a valid one", {"[", "ext"}, "ext4", true, false},
      {"empty expression matches all", {""}, "anything", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegexpList list(c.list);
    EXPECT_EQ(CheckRegexpList(c.text, list, true), c.white);
    EXPECT_EQ(CheckRegexpList(c.text, list, false), c.black);
  }
  EXPECT_FALSE(CheckRegexpList("x", RegexpList(), true));
  EXPECT_TRUE(CheckRegexpList("x", RegexpList(), false));
}

TEST(RegexpList, ListsTheExpressionsRE2Rejects) {
  // Rejected expressions keep their order in the list, and the valid ones around them are left
  // out.
  const RegexpList list({"ok", "(", "a{2,1}", "fine"});
  ASSERT_EQ(list.Invalid().size(), 2u);
  EXPECT_EQ(list.Invalid()[0].expression, "(");
  EXPECT_EQ(list.Invalid()[0].error, "missing ): (");
  EXPECT_EQ(list.Invalid()[1].expression, "a{2,1}");
  EXPECT_FALSE(list.Invalid()[1].error.empty());
  EXPECT_TRUE(RegexpList({"a", "b"}).Invalid().empty());
}

}  // namespace
}  // namespace agent::funcs
