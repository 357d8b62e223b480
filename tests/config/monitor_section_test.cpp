// The "monitor" section: static lists of processes, ports and kernel-log
// keywords watched besides those the heartbeat servers send.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config_json.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;

TEST(MonitorSectionTest, DecodesTheThreeListsWithoutRegardToCase) {
  // Keys match in any letter case at every level: the section, the lists in it and the fields of
  // their items. Values such as "Out of memory" keep their case.
  auto parsed = ParseConfig(R"({"Monitor": {
      "processes": [{"name": "nginx", "type": 1}, {"Name": "app.jar", "TYPE": 2}],
      "PORTS": [80, 4294967295],
      "klog": [{"name": "Out of memory", "ShortName": "OOM"}, {"name": "EXT4-fs error"}]}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_TRUE(parsed.value().monitor);
  const MonitorSection& m = *parsed.value().monitor;
  ASSERT_EQ(m.processes.size(), 2u);
  EXPECT_EQ(m.processes[0].name, "nginx");
  EXPECT_EQ(m.processes[0].type, 1);
  EXPECT_EQ(m.processes[1].name, "app.jar");
  EXPECT_EQ(m.processes[1].type, 2);
  // 4294967295 is 2^32 - 1, the largest value an item can hold; a signed 32-bit type would not
  // take it.
  EXPECT_EQ(m.ports, (std::vector<uint32_t>{80, 4294967295u}));
  ASSERT_EQ(m.klog.size(), 2u);
  EXPECT_EQ(m.klog[0].name, "Out of memory");
  EXPECT_EQ(m.klog[0].shortname, "OOM");
  // An item without a short name is valid and reads as the empty text.
  EXPECT_EQ(m.klog[1].shortname, "");

  auto absent = ParseConfig("{}");
  ASSERT_TRUE(absent.ok());
  // The field tells whether the file has the section. The accessor Monitor() gives an empty
  // section when it has not, so readers of the lists need no test of their own.
  EXPECT_FALSE(absent.value().monitor);
  EXPECT_TRUE(absent.value().Monitor().ports.empty());
}

TEST(MonitorSectionTest, WrongTypesMakeTheWholeFileInvalid) {
  // One bad value anywhere in the section fails the whole parse. The message gives the way to it,
  // with list positions counted from 0: in [80, -1] the bad item is "ports"[1]. The value
  // 4294967296 is 2^32, one past the largest port item accepted above. Some rows hold only the
  // start of the message, which is why it is matched as a part.
  struct Case {
    const char* text;
    const char* wantInMessage;
  } cases[] = {
      {R"({"monitor": []})", R"("monitor": want an object, have a list)"},
      {R"({"monitor": {"ports": 80}})", R"("monitor"."ports": want a list of integers, have an integer)"},
      {R"({"monitor": {"ports": [80, -1]}})", R"("monitor"."ports"[1]: -1 is out of range)"},
      {R"({"monitor": {"ports": [4294967296]}})", R"("monitor"."ports"[0]: 4294967296 is out of range)"},
      {R"({"monitor": {"ports": ["80"]}})", R"("monitor"."ports"[0]: want a 32-bit unsigned integer, have a text)"},
      {R"({"monitor": {"processes": {"name": "x"}}})", R"("monitor"."processes": want a list of objects)"},
      {R"({"monitor": {"processes": ["nginx"]}})", R"("monitor"."processes"[0]: want an object, have a text)"},
      {R"({"monitor": {"processes": [{"name": "x", "type": "cmd"}]}})",
       R"("monitor"."processes"[0]."type": want a 32-bit integer, have a text)"},
      {R"({"monitor": {"klog": [{"name": 5}]}})", R"("monitor"."klog"[0]."name": want a text, have an integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message, HasSubstr(c.wantInMessage));
  }
}

TEST(MonitorSectionTest, WrittenBackAsRead) {
  auto parsed = ParseConfig(
      R"({"monitor": {"processes": [{"name": "nginx", "type": 1}], "ports": [80], "klog": [{"name": "oom", "shortname": "OOM"}]}})");
  ASSERT_TRUE(parsed.ok());
  // The writer leaves out the blanks that the input has after its colons and commas. The match is
  // on exact text, so it also pins the order of the lists and of the fields in each item.
  EXPECT_THAT(ToJson(parsed.value()), HasSubstr(R"("monitor":{"processes":[{"name":"nginx","type":1}],"ports":[80],)"
                                                R"("klog":[{"name":"oom","shortname":"OOM"}]})"));
}

}  // namespace
}  // namespace agent::config
