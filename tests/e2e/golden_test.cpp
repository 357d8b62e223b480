// The real agent binary on a fixture host, its whole output checked against a
// golden file: the "path" section roots /proc, /sys and / in a copy of
// tests/fixtures/host-golden, the values go to transfer-sink at a fixed
// address, and one cycle of every collector group is compared, value by value
// (metric, tags, value, type, endpoint, frequency; not the timestamp), with
// tests/fixtures/host-golden/values.golden.
//
// After a deliberate change of the output:
//   AGENT_UPDATE_GOLDEN=1 build/tests/test_e2e --gtest_filter='GoldenEndToEnd.*'

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_run.h"
#include "define/names.h"
#include "golden_file.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

constexpr char kFixture[] = "host-golden";
// The configured "ip": every value carries it as its endpoint.
constexpr char kEndpoint[] = "10.20.30.40";

// Metrics whose value the fixture cannot fix, compared without it: the TCP
// socket states count the sockets of the machine running the test, since `ss`
// reads the kernel's socket tables, which no path root redirects.
const std::set<std::string>& unfixedValues() {
  static const std::set<std::string> metrics = {define::TcpEstablishCount, define::TcpTimeWaitCount,
                                                define::TcpCloseWaitCount};
  return metrics;
}

// Metrics whose tags the fixture cannot fix either, compared as one series
// without tags or value: the busiest processes are those of the machine
// running the test, since `top` reads the kernel's process table.
const std::set<std::string>& unfixedSeries() {
  static const std::set<std::string> metrics = {define::TopProcessCpuUsage, define::TopProcessMemoryUsage,
                                                define::TopProcessOpenFile};
  return metrics;
}

// The series of a value: metric{tags}, with "*" for tags the fixture cannot fix.
std::string seriesOf(const json& v) {
  const std::string metric = v.value("Metric", "");
  return metric + "{" + (unfixedSeries().count(metric) ? std::string("*") : v.value("Tags", "")) + "}";
}

int64_t unixNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Puts every file of `overlay` into `root` at the same relative path, each by
// a rename, so the agent reads either the old or the new file whole.
void replaceFiles(const std::string& overlay, const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(overlay)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::filesystem::path target = root / std::filesystem::relative(entry.path(), overlay);
    const std::filesystem::path staged = target.string() + ".new";
    std::filesystem::copy_file(entry.path(), staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, target);
  }
}

// The values of the sink's Update calls, in the order they arrived.
std::vector<json> receivedValues(SinkRecord& record) {
  std::vector<json> values;
  for (const json& call : record.Of("Update")) {
    for (const json& v : call["request"].value("MetricValues", json::array())) {
      values.push_back(v);
    }
  }
  return values;
}

int64_t timestampOf(const json& v) { return v.value("Timestamp", int64_t{0}); }

// A number as the shortest text that reads back to it, never in exponent form.
std::string numberText(double value) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr);
}

// One value as a golden line: metric{tags} value type= endpoint= frequency=.
// The JSON form leaves out empty texts and zero numbers.
std::string goldenLine(const json& v) {
  const std::string metric = v.value("Metric", "");
  const bool unfixed = unfixedValues().count(metric) || unfixedSeries().count(metric);
  const std::string value = unfixed ? "*" : numberText(v.value("Value", 0.0));
  return seriesOf(v) + " " + value + " type=" + v.value("MetricType", "") + " endpoint=" + v.value("Endpoint", "") +
         " frequency=" + std::to_string(v.value("Frequency", int64_t{0}));
}

// The golden text of one cycle of every group: for every series (metric and
// tags), its first value stamped `from` or later, in arrival order; one line a
// value, sorted, after a header that says how to rewrite the file.
std::string oneCycleText(const std::vector<json>& values, int64_t from) {
  std::map<std::string, std::string> firstOfSeries;
  for (const json& v : values) {
    if (timestampOf(v) >= from) {
      firstOfSeries.emplace(seriesOf(v), goldenLine(v));
    }
  }
  std::vector<std::string> lines;
  for (const auto& [series, line] : firstOfSeries) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text =
      "# One cycle of every collector group of the agent on tests/fixtures/host-golden, as transfer-sink\n"
      "# received it: metric{tags} value type endpoint frequency; \"*\" is a value the fixture cannot fix.\n"
      "# Rewrite: AGENT_UPDATE_GOLDEN=1 build/tests/test_e2e --gtest_filter='GoldenEndToEnd.*'\n";
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

TEST(GoldenEndToEnd, OneCycleOfEveryGroupOnTheFixtureHostIsTheGoldenFile) {
  TempDir dir;
  // A copy, since the test moves the host's clock on by replacing /proc/stat.
  const std::string root = dir.Join("host");
  std::filesystem::copy(FixturePath(std::string(kFixture) + "/s0"), root, std::filesystem::copy_options::recursive);

  TransferSink sink(dir.Join("sink.jsonl"));
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));

  // Transfer goes to the fixed address; ZooKeeper is only asked for server
  // lists that nothing uses (the heartbeat calls find no server and fail
  // without touching the values).
  AgentConfig config(dir, SharedZkConnectString(), UniqueZkPath("/golden-transfer"), UniqueZkPath("/golden-hbs"));
  config["ip"] = kEndpoint;
  config["transfer"]["addr"] = "127.0.0.1:" + std::to_string(sink.port());
  config["path"] = {{"procfs", root + "/proc"}, {"sysfs", root + "/sys"}, {"rootfs", root}};
  AgentRun agent(config, "run", Periods{.cpu = 1, .mem = 1, .load = 1, .transfer = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  // The CPU shares need two different samples of /proc/stat. The agent's
  // sampler reads it every second, the first time when start-up starts the
  // collection, a second before the success line; s1 goes in once cycles
  // stamped a second after the success line have arrived, so well after that
  // first sample of s0 even on a loaded machine. From the next sample on the
  // pair (s1, s0) stays: each later sample of the unchanged s1 keeps it, as
  // the sampler does for a CPU whose clock did not move. A cycle stamped
  // `settled` starts at least two seconds after the swap, after that next
  // sample.
  const int64_t started = unixNow();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<json> values = receivedValues(record);
        return std::any_of(values.begin(), values.end(), [&](const json& v) { return timestampOf(v) > started; });
      },
      seconds(60)))
      << agent.Log();
  replaceFiles(FixturePath(std::string(kFixture) + "/s1"), root);
  const int64_t settled = unixNow() + 3;

  // Values are delivered in the order they were queued. Once a value stamped
  // three seconds after `settled` has arrived, every group has run its first
  // cycle from `settled` on (each runs every second) and all of it arrived.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<json> values = receivedValues(record);
        return std::any_of(values.begin(), values.end(), [&](const json& v) { return timestampOf(v) >= settled + 3; });
      },
      seconds(60)))
      << agent.Log();
  const ProcessResult stopped = agent.Stop();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;

  EXPECT_TRUE(MatchesGolden(FixturePath(std::string(kFixture) + "/values.golden"),
                            oneCycleText(receivedValues(record), settled)))
      << "agent log:\n"
      << agent.Log();
}

}  // namespace
}  // namespace agent::testing
