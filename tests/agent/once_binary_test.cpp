// The one-shot mode of the real binary on the host-golden fixture root: every
// group runs once, each value is one line of the wire JSON form, and nothing
// reaches the configured servers.

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

using json = nlohmann::json;

TEST(OnceBinaryTest, EveryGroupOnceOnTheFixtureHostAsWireJsonLines) {
  TempDir dir;
  // One listener plays ZooKeeper, the transfer server and the heartbeat server, so the single
  // Connected() check at the end covers all three addresses.
  LoopbackListener servers;
  const std::string root = FixturePath("host-golden/s0");
  auto cfg = json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["ip"] = "10.20.30.40";
  cfg["zk"] = servers.Address();
  cfg["transfer"]["addr"] = servers.Address();
  cfg["heartbeat"]["addr"] = servers.Address();
  // The other groups compared below expect 60, so 30 shows that a line carries the interval of its
  // own group and not a common one.
  cfg["interval"]["mem"] = 30;
  cfg["log"]["logdir"] = dir.Join("log");
  cfg["resend"]["datadir"] = dir.Join("data/resend");
  cfg["resend"]["datadirgray"] = dir.Join("data/resendgray");
  cfg["path"] = {{"procfs", root + "/proc"}, {"sysfs", root + "/sys"}, {"rootfs", root}};
  WriteFile(dir.Join("cfg.json"), cfg.dump());

  // Taken before the process starts and cut to whole seconds, so a value stamped within the same
  // second still passes: a start at 100.9 gives 100, and a stamp of 100 is not below it.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto result = RunProcess({AgentBinary(), "-once", "-c", dir.Join("cfg.json")}, dir.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  const std::set<std::string> wireKeys = {"Metric",    "Endpoint",   "Tags",     "Value",
                                          "Timestamp", "MetricType", "Frequency"};
  std::map<std::string, json> byMetric;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    // With `false` as third argument a malformed line yields a discarded value instead of an
    // exception. The next check then fails with the line in its trace.
    json value = json::parse(line, nullptr, false);
    ASSERT_TRUE(value.is_object());
    // This loop refuses unknown keys but does not notice absent ones. For Endpoint, Timestamp and
    // Frequency the defaults below do that, since "" and 0 fail their comparisons.
    for (const auto& [key, field] : value.items()) {
      EXPECT_TRUE(wireKeys.count(key)) << key;
    }
    EXPECT_EQ(value.value("Endpoint", ""), "10.20.30.40");
    EXPECT_GE(value.value("Timestamp", int64_t{0}), before);
    EXPECT_GT(value.value("Frequency", int64_t{0}), 0);
    // emplace keeps the first entry, so a metric printed once per tag set is represented by its
    // first line.
    byMetric.emplace(value.value("Metric", ""), value);
  }

  // Values the fixture fixes, with the interval of their group.
  const struct {
    const char* metric;
    double value;
    int64_t frequency;
  } known[] = {
      {"sys.host.loadavg1min", 1.2, 60},         {"sys.host.loadavg15min", 0.7, 60},
      {"sys.host.memory.free", 9876543, 30},     {"sys.host.memory.used.percent", 39.4, 30},
      {"sys.host.open.file.max", 65535, 60},     {"sys.host.process.count", 1, 60},
      {"sys.host.agent.addr.resolution", 1, 60},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.metric);
    // This has to stop the test: operator[] would insert a null for an absent metric, and value()
    // throws on anything but an object.
    ASSERT_TRUE(byMetric.count(k.metric));
    EXPECT_DOUBLE_EQ(byMetric[k.metric].value("Value", 0.0), k.value);
    EXPECT_EQ(byMetric[k.metric].value("Frequency", int64_t{0}), k.frequency);
  }
  EXPECT_EQ(result.out.find("start agent success"), std::string::npos);
  EXPECT_FALSE(servers.Connected()) << "the one-shot mode reached a configured server";
}

// The "monitor" section's lists are watched in the one-shot run as the
// running agent watches them: one series per process, port and keyword, and
// none without the section.
TEST(OnceBinaryTest, MonitorSectionGivesProcessPortAndKernelLogValues) {
  const std::string root = FixturePath("host-golden/s0");
  // Runs the binary once with the given "monitor" section and returns its series as
  // "Metric{Tags}", for example "sys.host.port.alive{port=22}". Values are dropped, as the test
  // asks only which series exist.
  auto run = [&](const json& monitor) {
    TempDir dir;
    auto cfg = json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
    cfg["ip"] = "10.20.30.40";
    cfg["zk"] = "127.0.0.1:1";
    cfg["log"]["logdir"] = dir.Join("log");
    cfg["path"] = {{"procfs", root + "/proc"}, {"sysfs", root + "/sys"}, {"rootfs", root}};
    cfg["monitor"] = monitor;
    WriteFile(dir.Join("cfg.json"), cfg.dump());
    auto result = RunProcess({AgentBinary(), "-once", "-c", dir.Join("cfg.json")}, dir.path());
    // The ASSERT macros return without a value, which does not compile in a lambda that returns a
    // set, so this is an EXPECT.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::set<std::string> series;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
      json value = json::parse(line, nullptr, false);
      series.insert(value.value("Metric", "") + "{" + value.value("Tags", "") + "}");
    }
    return series;
  };
  // Type 1 is expected to come out as the tag "type=cmd" and type 2 as "type=arg"; a keyword is
  // tagged with its "shortname", not its pattern.
  const std::set<std::string> watched = run({
      {"processes", {{{"name", "sshd"}, {"type", 1}}, {{"name", "--config"}, {"type", 2}}}},
      {"ports", {22, 8080}},
      {"klog", {{{"name", "Out of memory"}, {"shortname", "OOM"}}}},
  });
  // The second run differs only in its empty lists, so a series found in the first run alone must
  // come from the section.
  const std::set<std::string> unwatched = run({{"processes", json::array()}, {"ports", json::array()}, {"klog", json::array()}});
  for (const std::string& s : {
           "sys.host.process.alive{process=sshd,type=cmd}",
           "sys.host.process.alive{process=--config,type=arg}",
           "sys.host.port.alive{port=22}",
           "sys.host.port.alive{port=8080}",
           "sys.host.kernel.log{type=OOM}",
       }) {
    EXPECT_TRUE(watched.count(s)) << s;
    EXPECT_FALSE(unwatched.count(s)) << s;
  }
}

TEST(OnceBinaryTest, BadConfigurationEndsWithStatusOneAndNoValues) {
  TempDir dir;
  // "mem" needs a number. The message goes to standard error and standard output stays empty, so a
  // reader of the JSON lines gets none; the "-t" mode prints its errors to standard output
  // instead.
  WriteFile(dir.Join("cfg.json"), R"({"interval": {"mem": "often"}})");
  auto result = RunProcess({AgentBinary(), "-once", "-c", dir.Join("cfg.json")}, dir.path());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.out.empty()) << result.out;
  EXPECT_NE(result.err.find("\"interval\".\"mem\""), std::string::npos) << result.err;
}

}  // namespace
}  // namespace agent::testing
