// The delivery path end to end with the real agent binary, a real ZooKeeper
// and transfer-sink: values found through discovery reach the sink; an outage
// of the transfer server and a stop signal spill what could not be sent; later
// runs resend the spill newest file first, and nothing is lost or sent twice.
// Also the whole stack at work: host values, the version report and the alive
// signals reaching their servers.
//
// The agent's own random pauses (retry back-off, resend pacing) are never
// waited out: the outage is a sink told to fail through its control file, a
// stop cuts a flush's retry pauses short and spills its batch, and each resend
// run is stopped once it has sent a file, so the next run starts on the next
// one. What those pauses do is covered in process by tests/cache.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "agent_run.h"
#include "run_account.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;
using json = nlohmann::json;

// A metric with one value per one-second cycle of the memory group, which
// the agent logs with the line below.
constexpr char kSeriesMetric[] = "sys.host.memory.used";
constexpr char kMemCycleLine[] = "values queued, func names: funcs.MemMetrics";

bool isSeries(const std::string& key) { return key.rfind(std::string(kSeriesMetric) + "|", 0) == 0; }

size_t seriesCount(const std::multiset<std::string>& values) {
  return static_cast<size_t>(std::count_if(values.begin(), values.end(), isSeries));
}

// Spill file name -> the values it holds.
using SpillFiles = std::map<int64_t, std::multiset<std::string>>;

SpillFiles spillFiles(const std::string& dir) {
  SpillFiles files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::multiset<std::string>& values = files[std::stoll(entry.path().filename().string())];
    std::istringstream in(ReadFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line, nullptr, false);
      if (!v.is_discarded()) {
        values.insert(ValueKey(v));
      }
    }
  }
  return files;
}

size_t spillFileCount(const std::string& dir) {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

std::multiset<std::string> merged(const std::vector<std::multiset<std::string>>& parts) {
  std::multiset<std::string> all;
  for (const auto& part : parts) {
    all.insert(part.begin(), part.end());
  }
  return all;
}

std::multiset<std::string> valuesOf(const SpillFiles& files) {
  std::multiset<std::string> all;
  for (const auto& [name, values] : files) {
    all.insert(values.begin(), values.end());
  }
  return all;
}

TEST(DeliveryEndToEnd, AnOutageAndAStopLoseNothingAndLaterRunsResendNewestFirst) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/e2e-transfer");
  const std::string hbsNs = UniqueZkPath("/e2e-hbs");
  TempDir dir;
  const std::string control = dir.Join("sink.control");
  TransferSink sink(dir.Join("sink.jsonl"), control, zk, {transferNs, hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));
  AgentConfig config(dir, zk, transferNs, hbsNs);
  const Periods collecting{.mem = 1, .load = 1};

  // Run 1: values flow, then the sink refuses every Update. The failing flush
  // holds the batch through its retry pauses while new values queue behind
  // it; the stop spills both.
  SpillFiles run1Spill;
  std::multiset<std::string> run1Delivered;
  {
    AgentRun agent(config, "run1", collecting);
    ASSERT_TRUE(agent.Started()) << agent.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return merged(record.Updates("ok")).size() >= 20; }, seconds(30)))
        << "no deliveries before the outage\n"
        << agent.Log();
    WriteFile(control, "fail Update\n");
    ASSERT_TRUE(WaitUntil([&] { return !record.Updates("failed").empty(); }, seconds(10))) << agent.Log();
    const size_t cycles = agent.LogCount(kMemCycleLine);
    ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kMemCycleLine) >= cycles + 2; }, seconds(10))) << agent.Log();
    // Cycles logged before the stop had queued their values.
    const size_t cyclesBeforeStop = agent.LogCount(kMemCycleLine);
    const ProcessResult stopped = agent.Stop();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}));
    const std::string log = agent.Log();
    EXPECT_NE(log.find("[cache][StopDelivery] "), std::string::npos) << log;
    EXPECT_EQ(log.find("values are lost"), std::string::npos) << log;

    run1Spill = spillFiles(config.SpillDir());
    ASSERT_FALSE(run1Spill.empty()) << log;
    run1Delivered = merged(record.Updates("ok"));
    const std::multiset<std::string> spilled = valuesOf(run1Spill);
    for (const auto& refused : record.Updates("failed")) {
      for (const auto& key : refused) {
        EXPECT_EQ(spilled.count(key), refused.count(key)) << "the refused batch is spilled once: " << key;
      }
    }
    for (const auto& key : run1Delivered) {
      EXPECT_EQ(spilled.count(key), 0u) << "delivered and spilled: " << key;
    }
    std::multiset<std::string> collected = run1Delivered;
    collected.insert(spilled.begin(), spilled.end());
    EXPECT_GE(seriesCount(collected), cyclesBeforeStop) << "values queued before the stop are lost";
  }

  // Run 2: started during the outage and stopped; what it queued is spilled
  // into a file newer than those of run 1.
  SpillFiles run2Spill;
  {
    AgentRun agent(config, "run2", collecting);
    ASSERT_TRUE(agent.Started()) << agent.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return agent.LogCount(kMemCycleLine) >= 2; }, seconds(10))) << agent.Log();
    const size_t cyclesBeforeStop = agent.LogCount(kMemCycleLine);
    const ProcessResult stopped = agent.Stop();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_EQ(agent.Log().find("values are lost"), std::string::npos) << agent.Log();
    std::set<std::string> run1Kept(run1Delivered.begin(), run1Delivered.end());
    for (const auto& [name, values] : run1Spill) {
      run1Kept.insert(values.begin(), values.end());
    }
    EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record}, run1Kept));
    for (auto& [name, values] : spillFiles(config.SpillDir())) {
      if (!run1Spill.count(name)) {
        EXPECT_GT(name, run1Spill.rbegin()->first);
        run2Spill[name] = std::move(values);
      }
    }
    ASSERT_FALSE(run2Spill.empty()) << agent.Log();
    EXPECT_GE(seriesCount(valuesOf(run2Spill)), cyclesBeforeStop) << "values queued before the stop are lost";
    EXPECT_TRUE(merged(record.Updates("ok")) == run1Delivered) << "nothing got through the outage";
  }

  // The server is back. Each run collects nothing and is stopped once a spill
  // file is gone, so every run shows which file it sent first.
  std::filesystem::remove(control);
  SpillFiles left = spillFiles(config.SpillDir());
  const std::multiset<std::string> spilled = valuesOf(left);
  const size_t files = left.size();
  ASSERT_GE(files, 2u);
  // Each run sends at least one file.
  for (size_t run = 3; run < 3 + files && !left.empty(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t recordFrom = record.Lines().size();
    AgentRun agent(config, "run" + std::to_string(run), Periods{});
    ASSERT_TRUE(agent.Started()) << agent.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return spillFileCount(config.SpillDir()) < left.size(); }, seconds(20))) << agent.Log();
    const ProcessResult stopped = agent.Stop();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;

    // Every call carried one whole file: the newest left, then the next.
    const auto calls = record.Updates("ok", recordFrom);
    EXPECT_FALSE(calls.empty());
    for (const auto& call : calls) {
      ASSERT_FALSE(left.empty()) << "a call after the last file";
      EXPECT_TRUE(call == left.rbegin()->second) << "the call does not carry the newest file " << left.rbegin()->first;
      left.erase(std::prev(left.end()));
    }
    EXPECT_EQ(spillFiles(config.SpillDir()), left) << "the files not yet sent stay as they were";
  }
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(merged(record.Updates("ok")) == [&] {
    std::multiset<std::string> once = run1Delivered;
    once.insert(spilled.begin(), spilled.end());
    return once;
  }()) << "every value arrived exactly once";
}

TEST(AgentStackEndToEnd, HostValuesVersionAndAliveSignalsReachTheServers) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/e2e-transfer");
  const std::string hbsNs = UniqueZkPath("/e2e-hbs");
  TempDir dir;
  TransferSink sink(dir.Join("sink.jsonl"), dir.Join("sink.control"), zk, {transferNs, hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));
  AgentConfig config(dir, zk, transferNs, hbsNs);
  config["heartbeat"]["alive_interval"] = 1;
  AgentRun agent(config, "run", Periods{.cpu = 1, .mem = 1, .load = 1, .transfer = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  const std::set<std::string> wanted = {"sys.host.memory.used", "sys.host.loadavg1min", "sys.host.cpu.usage",
                                        "sys.host.tcp.establish.count"};
  std::map<std::string, json> seen;
  auto collectSeen = [&] {
    for (const auto& line : record.Of("Update")) {
      for (const auto& v : line["request"].value("MetricValues", json::array())) {
        seen[v.value("Metric", "")] = v;
      }
    }
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& m) { return seen.count(m) > 0; }) &&
           record.Of("HeartbeatAlive").size() >= 2;
  };
  EXPECT_TRUE(WaitUntil(collectSeen, seconds(30))) << agent.Log();
  EXPECT_EQ(agent.Stop().exitStatus, 0);

  for (const auto& metric : wanted) {
    SCOPED_TRACE(metric);
    ASSERT_TRUE(seen.count(metric));
    const json& v = seen[metric];
    EXPECT_EQ(v.value("Endpoint", ""), "127.0.0.1");
    EXPECT_EQ(v.value("MetricType", ""), "gauge");
    EXPECT_EQ(v.value("Frequency", int64_t{0}), 1);
    EXPECT_GT(v.value("Timestamp", int64_t{0}), 0);
    const double value = v.value("Value", 0.0);
    EXPECT_NEAR(value * 10, std::round(value * 10), 1e-6) << "one decimal: " << value;
  }
  EXPECT_NE(seen["sys.host.cpu.usage"].value("Tags", "").find("cpu="), std::string::npos);

  const auto versions = record.Of("ReportVersion");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].value("version", ""), "2.4.2");
  EXPECT_EQ(versions[0].value("ip", ""), "127.0.0.1");

  const auto alive = record.Of("HeartbeatAlive");
  ASSERT_GE(alive.size(), 2u);
  EXPECT_LT(alive[0].value("count", int64_t{0}), alive[1].value("count", int64_t{0}));
}

}  // namespace
}  // namespace agent::testing
