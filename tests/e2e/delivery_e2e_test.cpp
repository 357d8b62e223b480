// The delivery path end to end with the real agent binary, a real ZooKeeper
// and transfer-sink: an outage of the transfer server, a stop signal while
// values are queued, and a second run that delivers every value the first one
// could not, newest spill file first. Also the whole stack at work: host
// values, the version report and the alive signals reaching their servers.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/paths.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using json = nlohmann::json;

// The metric whose series is checked for gaps: one value per one-second tick.
constexpr char kSeriesMetric[] = "sys.host.memory.used";
// Spill files take appends for this long; short, so the stop spill gets a file
// of its own and the resender may read the files soon after.
constexpr int kSplitTime = 2;

// transfer-sink on loopback, registered in ZooKeeper as the transfer and
// heartbeat server, recording every value it receives.
class Sink {
 public:
  Sink(int port, const std::string& record, const std::string& zk, const std::vector<std::string>& nodes) {
    std::vector<std::string> args{
        TRANSFER_SINK_BINARY, "--port", std::to_string(port), "--record", record, "--record-values", "--zk", zk};
    for (const auto& node : nodes) {
      args.push_back("--register");
      args.push_back(node);
    }
    process_ = std::make_unique<ChildProcess>(args, "");
    if (process_->WaitForOutput("registered", seconds(15))) {
      const std::string err = process_->Stderr();
      const std::string marker = "listening on 127.0.0.1:";
      port_ = std::stoi(err.substr(err.find(marker) + marker.size()));
    }
  }
  ~Sink() { Stop(); }
  void Stop() {
    if (!stopped_) {
      stopped_ = true;
      process_->Signal(SIGTERM);
      process_->Wait(seconds(10));
    }
  }
  int port() const { return port_; }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  bool stopped_ = false;
};

struct Received {
  std::string key;  // metric, tags and timestamp
  int64_t timestamp = 0;
  std::string metric;
};

std::string keyOf(const json& value) {
  return value.value("Metric", "") + "|" + value.value("Tags", "") + "@" +
         std::to_string(value.value("Timestamp", int64_t{0}));
}

// The values of the accepted Update calls in a sink record, request by request.
std::vector<std::vector<Received>> acceptedRequests(const std::string& record) {
  std::vector<std::vector<Received>> requests;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("method", "") != "Update" || j.value("answer", "") != "ok") {
      continue;
    }
    std::vector<Received> values;
    for (const auto& v : j["request"].value("MetricValues", json::array())) {
      values.push_back({keyOf(v), v.value("Timestamp", int64_t{0}), v.value("Metric", "")});
    }
    requests.push_back(std::move(values));
  }
  return requests;
}

std::set<std::string> keysIn(const std::vector<std::vector<Received>>& requests) {
  std::set<std::string> keys;
  for (const auto& request : requests) {
    for (const auto& v : request) {
      keys.insert(v.key);
    }
  }
  return keys;
}

// Spill file name -> the keys of its values.
std::map<int64_t, std::set<std::string>> spillFiles(const std::string& dir) {
  std::map<int64_t, std::set<std::string>> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::set<std::string>& keys = files[std::stoll(entry.path().filename().string())];
    std::istringstream in(ReadFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line, nullptr, false);
      if (!v.is_discarded()) {
        keys.insert(keyOf(v));
      }
    }
  }
  return files;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  return done();
}

std::string writeConfig(const TempDir& dir, const std::string& zk, const std::string& transferNs,
                        const std::string& hbsNs) {
  auto cfg = json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"));
  cfg["ip"] = "127.0.0.1";
  cfg["zk"] = zk;
  cfg["transfer"]["ns"] = transferNs;
  cfg["transfer"]["timeout"] = 2;
  cfg["transfer"]["interval"] = 60;
  cfg["heartbeat"]["ns"] = hbsNs;
  cfg["http"]["enabled"] = false;
  for (const char* group : {"cpu", "net", "mem", "load", "diskio", "agent"}) {
    cfg["interval"][group] = 1;
  }
  cfg["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 100000}};
  cfg["resend"] = {{"enabled", true},
                   {"splittime", kSplitTime},
                   {"retentiontime", 3600},
                   {"datadir", dir.Join("data/resend")},
                   {"datadirgray", dir.Join("data/resendgray")}};
  cfg["log"]["logdir"] = dir.Join("log");
  cfg["log"]["loglevel"] = "INFO";
  const std::string path = dir.Join("cfg.json");
  WriteFile(path, cfg.dump(2));
  return path;
}

std::string agentLog(const TempDir& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Join("log"), ec)) {
    text += ReadFile(entry.path().string());
  }
  return text;
}

TEST(DeliveryEndToEnd, AnOutageAndAStopLoseNothingAndTheNextRunResendsNewestFirst) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/e2e-transfer");
  const std::string hbsNs = UniqueZkPath("/e2e-hbs");
  TempDir dir;
  const std::string config = writeConfig(dir, zk, transferNs, hbsNs);
  const std::string spillDir = dir.Join("data/resend");

  // Run 1: deliveries flow, then the transfer server goes away.
  auto sink = std::make_unique<Sink>(0, dir.Join("sink1.jsonl"), zk, std::vector<std::string>{transferNs, hbsNs});
  const int port = sink->port();
  ASSERT_GT(port, 0) << sink->Stderr();
  auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{AgentBinary(), "-c", config}, dir.path());
  ASSERT_TRUE(agent->WaitForOutput("[main] start agent success", seconds(20))) << agent->Stderr();
  ASSERT_TRUE(waitUntil([&] { return keysIn(acceptedRequests(dir.Join("sink1.jsonl"))).size() >= 20; }, seconds(30)))
      << "no deliveries before the outage";
  sink->Stop();

  // A failed flush spills its batch after three attempts (up to 33 s of pauses).
  ASSERT_TRUE(waitUntil([&] { return !spillFiles(spillDir).empty(); }, seconds(60))) << agentLog(dir);
  // Values keep queuing behind the next failing flush; the stop spill gets a
  // file of its own.
  std::this_thread::sleep_for(seconds(kSplitTime + 2));
  agent->Signal(SIGTERM);
  ProcessResult stopped = agent->Wait(seconds(20));
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  const std::string log1 = agentLog(dir);
  EXPECT_NE(log1.find("[cache][StopDelivery] "), std::string::npos) << log1;
  EXPECT_EQ(log1.find("values are lost"), std::string::npos) << log1;

  const auto spilled = spillFiles(spillDir);
  ASSERT_GE(spilled.size(), 2u) << "the failed flush and the stop each have a file";
  std::set<std::string> spilledKeys;
  for (const auto& [name, keys] : spilled) {
    spilledKeys.insert(keys.begin(), keys.end());
  }
  const auto run1 = acceptedRequests(dir.Join("sink1.jsonl"));
  // Every spill file old enough to be read once run 2 looks at them.
  std::this_thread::sleep_for(seconds(kSplitTime + 1));

  // Run 2: the server is back (same port); the resender delivers the spill.
  sink = std::make_unique<Sink>(port, dir.Join("sink2.jsonl"), zk, std::vector<std::string>{transferNs, hbsNs});
  ASSERT_EQ(sink->port(), port) << sink->Stderr();
  agent = std::make_unique<ChildProcess>(std::vector<std::string>{AgentBinary(), "-c", config}, dir.path());
  ASSERT_TRUE(agent->WaitForOutput("[main] start agent success", seconds(20))) << agent->Stderr();
  std::set<std::string> missing;
  const bool delivered = waitUntil(
      [&] {
        std::set<std::string> got = keysIn(acceptedRequests(dir.Join("sink2.jsonl")));
        missing.clear();
        std::set_difference(spilledKeys.begin(), spilledKeys.end(), got.begin(), got.end(),
                            std::inserter(missing, missing.end()));
        return missing.empty() && spillFiles(spillDir).empty();
      },
      seconds(90));
  agent->Signal(SIGTERM);
  agent->Wait(seconds(20));
  EXPECT_TRUE(delivered) << missing.size() << " spilled values never arrived, e.g. "
                         << (missing.empty() ? "" : *missing.begin()) << "\n"
                         << agentLog(dir);

  // Newest spill file first: the first request that carries a spilled value
  // carries values of the newest file.
  const auto run2 = acceptedRequests(dir.Join("sink2.jsonl"));
  const std::set<std::string>& newest = spilled.rbegin()->second;
  const std::set<std::string>& oldest = spilled.begin()->second;
  int firstNewest = -1;
  int firstOldest = -1;
  for (int i = 0; i < static_cast<int>(run2.size()); ++i) {
    for (const auto& v : run2[i]) {
      if (firstNewest < 0 && newest.count(v.key)) {
        firstNewest = i;
      }
      if (firstOldest < 0 && oldest.count(v.key) && !newest.count(v.key)) {
        firstOldest = i;
      }
    }
  }
  EXPECT_GE(firstNewest, 0);
  EXPECT_GE(firstOldest, 0);
  EXPECT_LT(firstNewest, firstOldest) << "the newest spill file goes first";

  // The series of one metric has no hole from the first value run 1 delivered
  // to the last one it spilled: delivered before the outage, spilled, or
  // spilled at the stop, every tick arrived. (A tick stamped late may skip a
  // second; a lost batch leaves a longer hole.)
  std::set<int64_t> series;
  int64_t lastSpilled = 0;
  for (const auto& requests : {run1, run2}) {
    for (const auto& request : requests) {
      for (const auto& v : request) {
        if (v.metric == kSeriesMetric) {
          series.insert(v.timestamp);
        }
      }
    }
  }
  for (const auto& key : spilledKeys) {
    if (key.rfind(std::string(kSeriesMetric) + "|", 0) == 0) {
      lastSpilled = std::max<int64_t>(lastSpilled, std::stoll(key.substr(key.rfind('@') + 1)));
    }
  }
  ASSERT_FALSE(series.empty());
  ASSERT_GT(lastSpilled, *series.begin());
  int64_t previous = *series.begin();
  for (int64_t t : series) {
    if (t > lastSpilled) {
      break;
    }
    EXPECT_LE(t - previous, 2) << "values of " << kSeriesMetric << " between " << previous << " and " << t
                               << " never arrived";
    previous = t;
  }
}

}  // namespace
}  // namespace agent::testing

namespace agent::testing {
namespace {

// The sink's record lines of one method.
std::vector<json> recordLines(const std::string& record, const std::string& method) {
  std::vector<json> lines;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("method", "") == method) {
      lines.push_back(std::move(j));
    }
  }
  return lines;
}

TEST(AgentStackEndToEnd, HostValuesVersionAndAliveSignalsReachTheServers) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/e2e-transfer");
  const std::string hbsNs = UniqueZkPath("/e2e-hbs");
  TempDir dir;
  const std::string config = writeConfig(dir, zk, transferNs, hbsNs);
  auto cfg = json::parse(ReadFile(config));
  cfg["transfer"]["interval"] = 1;
  cfg["heartbeat"]["alive_interval"] = 1;
  WriteFile(config, cfg.dump(2));

  Sink sink(0, dir.Join("sink.jsonl"), zk, {transferNs, hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  ChildProcess agent({AgentBinary(), "-c", config}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", seconds(20))) << agent.Stderr();

  const std::set<std::string> wanted = {"sys.host.memory.used", "sys.host.loadavg1min", "sys.host.cpu.usage",
                                        "sys.host.tcp.establish.count"};
  std::map<std::string, json> seen;
  auto collectSeen = [&] {
    for (const auto& line : recordLines(dir.Join("sink.jsonl"), "Update")) {
      for (const auto& v : line["request"].value("MetricValues", json::array())) {
        seen[v.value("Metric", "")] = v;
      }
    }
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& m) { return seen.count(m) > 0; }) &&
           recordLines(dir.Join("sink.jsonl"), "HeartbeatAlive").size() >= 2;
  };
  EXPECT_TRUE(waitUntil(collectSeen, seconds(60))) << agentLog(dir);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(20)).exitStatus, 0);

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

  const auto versions = recordLines(dir.Join("sink.jsonl"), "ReportVersion");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].value("version", ""), "2.4.2");
  EXPECT_EQ(versions[0].value("ip", ""), "127.0.0.1");

  const auto alive = recordLines(dir.Join("sink.jsonl"), "HeartbeatAlive");
  ASSERT_GE(alive.size(), 2u);
  EXPECT_LT(alive[0].value("count", int64_t{0}), alive[1].value("count", int64_t{0}));
}

}  // namespace
}  // namespace agent::testing
