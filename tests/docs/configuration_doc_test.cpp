// docs/configuration.md lists every configuration key. These tests hold it to
// the loader (the keys it reads, as the configuration route writes them back)
// and to the example file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "config/config_json.h"
#include "support/markdown_table.h"
#include "support/paths.h"

namespace agent::testing {
namespace {

constexpr char kKeyHeader[] = "| Key | Type | Default | Effect |";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keys match without regard to case, so the lists are compared in small letters.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Dotted key paths of a JSON value: "log.logdir"; the fields of a list of
// objects as "monitor.klog[].name"; any other list is one key.
void addKeys(const nlohmann::json& value, const std::string& path, std::set<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) addKeys(member, path.empty() ? key : path + "." + key, keys);
  } else if (value.is_array() && !value.empty() && value.front().is_object()) {
    addKeys(value.front(), path + "[]", keys);
  } else {
    keys.insert(lower(path));
  }
}

std::set<std::string> documentedKeys() {
  std::set<std::string> keys;
  const std::string doc = readFile(std::string(AGENT_DOCS_DIR) + "/configuration.md");
  EXPECT_FALSE(doc.empty()) << "docs/configuration.md is missing or empty";
  auto rows = TableRows(doc, kKeyHeader);
  EXPECT_TRUE(rows.ok()) << "docs/configuration.md: " << rows.error().message;
  if (!rows.ok()) return keys;
  for (const TableRow& row : rows.value()) {
    auto key = CodeSpan(row.cells[0]);
    if (!key.ok()) {
      ADD_FAILURE() << "docs/configuration.md line " << row.line << ": " << key.error().message;
      continue;
    }
    EXPECT_TRUE(keys.insert(lower(key.value())).second)
        << "docs/configuration.md line " << row.line << ": " << key.value() << " is listed twice";
  }
  return keys;
}

// A record with every section and one item in every list of objects, so that
// its JSON form holds every key the loader reads.
config::GlobalConfig everySection() {
  config::GlobalConfig record;
  record.plugin.emplace();
  record.heartbeat.emplace();
  record.transfer.emplace();
  record.interval.emplace();
  record.log.emplace();
  record.limit.emplace();
  config::CollectorSection& collector = record.collector.emplace();
  collector.diskstats.emplace().deviceName.emplace();
  config::FileSysSection& filesys = collector.filesys.emplace();
  filesys.fileSystem.emplace();
  filesys.mountDevice.emplace();
  filesys.mountPoint.emplace();
  record.http.emplace();
  record.package.emplace();
  record.resend.emplace();
  record.path.emplace();
  config::MonitorSection& monitor = record.monitor.emplace();
  monitor.processes.push_back({"nginx", 1});
  monitor.klog.push_back({"Out of memory", "OOM"});
  return record;
}

std::string joined(const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out.empty() ? "(none)" : out;
}

TEST(ConfigurationDoc, ListsExactlyTheKeysTheLoaderReads) {
  std::set<std::string> code;
  addKeys(nlohmann::json::parse(config::ToJson(everySection())), "", code);
  const std::set<std::string> documented = documentedKeys();

  std::set<std::string> missing;
  std::set<std::string> extra;
  std::set_difference(code.begin(), code.end(), documented.begin(), documented.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(documented.begin(), documented.end(), code.begin(), code.end(),
                      std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "keys the loader reads but docs/configuration.md does not list: " << joined(missing);
  EXPECT_TRUE(extra.empty()) << "keys docs/configuration.md lists but the loader does not read: " << joined(extra);
}

TEST(ConfigurationDoc, ListsEveryKeyOfTheExampleFile) {
  const std::string example = readFile(SourceDir() + "/etc/cfg.example.json");
  ASSERT_FALSE(example.empty());
  auto loaded = config::ParseConfig(example);
  ASSERT_TRUE(loaded.ok()) << "etc/cfg.example.json: " << loaded.error().message;

  std::set<std::string> keys;
  addKeys(nlohmann::json::parse(example), "", keys);
  const std::set<std::string> documented = documentedKeys();
  std::set<std::string> missing;
  for (const std::string& key : keys) {
    // An empty list of objects in the example stands for the fields of its items.
    auto fields = documented.lower_bound(key + "[].");
    const bool listOfObjects = fields != documented.end() && fields->starts_with(key + "[].");
    if (!documented.count(key) && !listOfObjects) missing.insert(key);
  }
  EXPECT_TRUE(missing.empty()) << "keys of etc/cfg.example.json that docs/configuration.md does not list: "
                               << joined(missing);
}

}  // namespace
}  // namespace agent::testing
