/*
 * Pins the metric catalogue in both its forms, the map from category to entries and the JSON text.
 * Counts, some names and the order are literals here, so adding, moving or dropping a catalogue
 * entry means changing these tests too.
 */
#include "define/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace agent::define {
namespace {

TEST(MetricOverviewTest, CategoriesAndEntryCounts) {
  const auto& overview = MetricOverview();
  const std::map<std::string, size_t> want = {
      {"cpu", 14},       {"disk", 9},   {"io", 8},  {"load", 3},   {"process", 10},
      {"kernel_log", 0}, {"memory", 0}, {"net", 0}, {"socket", 0}, {"self_monitor", 0},
  };
  // Equal sizes plus finding each wanted category below prove that the two key sets are the same,
  // empty categories included.
  ASSERT_EQ(overview.size(), want.size());
  for (const auto& [category, count] : want) {
    auto it = overview.find(category);
    ASSERT_NE(it, overview.end()) << category;
    EXPECT_EQ(it->second.size(), count) << category;
  }
  EXPECT_EQ(overview.at(CPU).front().Name, std::string("sys.host.cpu.usage"));
  EXPECT_EQ(overview.at(PROC).back().Name, std::string("sys.host.process.count.status.z"));
}

TEST(MetricOverviewTest, NamesAreUniqueAndTheTwoCountEntriesStayOutOfTheOverview) {
  std::set<std::string> names;
  for (const auto& [category, entries] : MetricOverview()) {
    // One set spans all categories, so a name used in two of them fails as well.
    for (const Metric& m : entries) EXPECT_TRUE(names.insert(m.Name).second) << m.Name;
  }
  // The sum of the counts per category above: 14 + 9 + 8 + 3 + 10.
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(names.count(ProcTotalCount.Name), 0u);
  EXPECT_EQ(names.count(ProcCountUsedPercent.Name), 0u);
}

TEST(MetricOverviewTest, JsonHasSortedCategoriesNullForEmptyAndKeysInOrder) {
  const std::string text = MetricOverviewJson();
  // Category order and key order are part of the answer, so check the text.
  EXPECT_EQ(text.find("{\"cpu\":[{\"Name\":\"sys.host.cpu.usage\",\"NameCHN\":\"cpu使用率\","
                      "\"Annotation\":\"cpu usage percent\"},"),
            0u);
  std::vector<size_t> at;
  for (const char* category :
       {"\"cpu\":", "\"disk\":", "\"io\":", "\"kernel_log\":null", "\"load\":", "\"memory\":null", "\"net\":null",
        "\"process\":", "\"self_monitor\":null", "\"socket\":null"}) {
    // The quotes and the colon tie the match to a key. The positions must then rise from one
    // category to the next; a parsed nlohmann::json object could not show this, as it sorts its
    // keys itself.
    at.push_back(text.find(category));
    EXPECT_NE(at.back(), std::string::npos) << category;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // Throws on malformed text, which fails the test, so this also checks that the whole answer is
  // valid JSON.
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["io"].size(), 8u);
  EXPECT_EQ(parsed["cpu"][10]["NameCHN"], "cpu软中断超过%50的核数");
  EXPECT_EQ(parsed["io"][3]["NameCHN"], "磁盘IO耗时占比(描述待准确)");
}

}  // namespace
}  // namespace agent::define
