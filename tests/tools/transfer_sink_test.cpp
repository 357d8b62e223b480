// transfer-sink, run as the built program: what it records and answers, how it
// is told to fail or stall, and its ZooKeeper registration as seen by the
// agent's own name service and calls.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "cron/heartbeat.h"
#include "grpc/discovery.h"
#include "grpc/grpc_cache.h"
#include "grpc/heartbeat_calls.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "nameservice/nameservice.h"
#include "proto/json.h"
#include "proto/name_node.pb.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent::testing {
namespace {

constexpr char kToken[] = "Sink7Tok3n";

// The sink on a free port, stopped with SIGTERM at the end.
class Sink {
 public:
  // Starts the program and waits up to 60 s for its listening line, from which the port is read.
  // If the line does not come, port_ stays 0; a test that asserts on port() then stops with the
  // program's error output instead of calling a server that is not there.
  explicit Sink(std::vector<std::string> args) {
    args.insert(args.begin(), TRANSFER_SINK_BINARY);
    process_ = std::make_unique<ChildProcess>(args, "");
    if (process_->WaitForOutput("listening on 127.0.0.1:", std::chrono::seconds(60))) {
      const std::string err = process_->Stderr();
      const auto at = err.find("listening on 127.0.0.1:") + std::string("listening on 127.0.0.1:").size();
      port_ = std::stoi(err.substr(at));
    }
  }
  ~Sink() { Stop(); }
  // May be called more than once: only the first call signals and waits, later ones return the
  // kept result. A test can thus stop the sink to look at its output or exit status, and the
  // destructor does not signal a process that has ended.
  ProcessResult Stop() {
    if (!stopped_) {
      stopped_ = true;
      process_->Signal(SIGTERM);
      result_ = process_->Wait(std::chrono::seconds(30));
    }
    return result_;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  bool stopped_ = false;
  ProcessResult result_;
};

// Reads the record file as it stands, one JSON value a line; a line that does not parse throws and
// fails the test. Tests call this while the sink still runs, so they need a request's record to be
// written before its answer returns.
std::vector<nlohmann::json> records(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Makes n values numbered from 0. They carry no endpoint, and mem.used belongs to no family the
// summary knows, which is why it counts them as "other" under the request's ip.
std::vector<MetricValuePtr> batch(int n) {
  std::vector<MetricValuePtr> values;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_shared<MetricValue>();
    v->set_metric("mem.used");
    v->set_value(i);
    values.push_back(v);
  }
  return values;
}

// Puts a whole new configuration into the source. With an address given, transfer calls go
// straight to it; with an empty one the client has to ask its discovery. The timeout is in seconds
// and is set for both kinds of call.
void useConfig(config::Source& source, const std::string& transferAddr, int64_t timeout = 5) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->ip = "10.7.7.7";
  cfg->transfer = config::TransferSection{};
  cfg->transfer->addr = transferAddr;
  cfg->transfer->token = kToken;
  cfg->transfer->timeout = timeout;
  cfg->heartbeat = config::HeartbeatSection{};
  cfg->heartbeat->timeout = timeout;
  cfg->heartbeat->alive_interval = 1;
  source.Set(cfg);
}

// Heartbeat calls go to `addr` without a name service.
std::shared_ptr<const grpc::Discovery> heartbeatServerIs(const std::string& addr) {
  return std::make_shared<const grpc::Discovery>(grpc::Discovery{
      .getInstance =
          [](const std::string&) {
            return std::pair<std::string, int64_t>{"", 0};
          },
      .getAllInstance = [addr](const std::string&) -> Result<std::vector<::nameservice::NameNodeContent>> {
        ::nameservice::NameNodeContent node;
        node.set_ip("127.0.0.1");
        node.set_port(static_cast<uint32_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
        return std::vector<::nameservice::NameNodeContent>{node};
      },
  });
}

// Holds the agent's side of the calls: one configuration source, and for each of the two servers a
// connection pool with a client on top. Members are destroyed in reverse order, so the clients go
// before the pools, and the pools before the configuration.
class TransferSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { LogToTempDir(); }

  // The agent's clients of the transfer and heartbeat servers, looking names
  // up through `discovery`.
  void useDiscovery(std::shared_ptr<const grpc::Discovery> discovery) {
    // The clients work on the pools they were built with, so they are dropped before the
    // assignments below destroy those pools. A reference got earlier from transfer() or
    // heartbeat() dangles after this.
    transfer_.reset();
    heartbeat_.reset();
    transferPool_ = std::make_unique<grpc::GrpcCache>(config_, discovery);
    hbsPool_ = std::make_unique<grpc::GrpcCache>(config_, discovery);
    transfer_ = std::make_unique<grpc::TransferClient>(config_, *transferPool_, discovery, stats_, gauges_);
    heartbeat_ = std::make_unique<grpc::HeartbeatClient>(
        grpc::HeartbeatClient::Deps{.pool = *hbsPool_, .config = config_, .stats = stats_, .gauges = gauges_});
  }
  grpc::TransferClient& transfer() {
    // Builds both clients on first use, without names, for tests that rely on the configured
    // address. Calling useDiscovery first keeps the discovery chosen there.
    if (!transfer_) useDiscovery(noNames());
    return *transfer_;
  }
  grpc::HeartbeatClient& heartbeat() {
    if (!heartbeat_) useDiscovery(noNames());
    return *heartbeat_;
  }
  static std::shared_ptr<const grpc::Discovery> noNames() {
    return std::make_shared<const grpc::Discovery>(grpc::Discovery{
        .getInstance =
            [](const std::string&) {
              return std::pair<std::string, int64_t>{"", 0};
            },
        .getAllInstance = [](const std::string&) -> Result<std::vector<::nameservice::NameNodeContent>> {
          return Error{"no name service"};
        },
    });
  }

  TempDir dir_;
  config::Source config_;
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  std::unique_ptr<grpc::GrpcCache> transferPool_;
  std::unique_ptr<grpc::GrpcCache> hbsPool_;
  std::unique_ptr<grpc::TransferClient> transfer_;
  std::unique_ptr<grpc::HeartbeatClient> heartbeat_;
};

TEST_F(TransferSinkTest, RecordsEveryRequestWithoutTheTokenAndAnswersWithCounts) {
  const std::string record = dir_.Join("record.jsonl");
  // With --invalid 1 the sink reports one value fewer as valid: the upload of four is answered
  // with Valid 3. The tokens agree, so both calls are accepted.
  Sink sink({"--record", record, "--record-values", "--invalid", "1", "--expect-token", kToken});
  ASSERT_NE(sink.port(), 0) << sink.process().Stderr();
  useConfig(config_, sink.addr());

  ASSERT_TRUE(transfer().Update(batch(3), 0).ok());
  orvane3::TransferRequest upload;
  upload.set_token(kToken);
  for (const auto& v : batch(4)) {
    *upload.add_metricvalues() = *v;
  }
  auto [st, result] = transfer().ThirdPartUpload(upload, 0);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(std::get<int64_t>(result.at("Valid")), 3);

  const auto lines = records(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "Update");
  EXPECT_EQ(lines[0]["values"], 3);
  EXPECT_EQ(lines[0]["ip"], "10.7.7.7");
  EXPECT_EQ(lines[0]["answer"], "ok");
  EXPECT_EQ(lines[0]["request"]["MetricValues"].size(), 3u);
  EXPECT_FALSE(lines[0]["request"].contains("Token"));
  EXPECT_EQ(lines[1]["values"], 4);
  EXPECT_EQ(ReadFile(record).find(kToken), std::string::npos);
}

// The sink is gRPC C++: what it decoded from the agent's own HTTP/2 client,
// field by field, for every call the agent makes.
TEST_F(TransferSinkTest, EveryCallOfTheAgentArrivesFieldByField) {
  const std::string record = dir_.Join("record.jsonl");
  Sink sink({"--record", record, "--record-values", "--expect-token", kToken});
  ASSERT_NE(sink.port(), 0) << sink.process().Stderr();
  useConfig(config_, sink.addr());
  useDiscovery(heartbeatServerIs(sink.addr()));

  std::vector<MetricValuePtr> values;
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<MetricValue>();
    v->set_metric("disk.used");
    v->set_endpoint("10.7.7.7");
    v->set_tags("mount=/data" + std::to_string(i));
    v->set_value(i * 1.5 + 0.1);
    v->set_timestamp(1700000000 + i);
    v->set_metrictype("gauge");
    v->set_frequency(60);
    values.push_back(v);
  }
  ASSERT_TRUE(transfer().Update(values, 0).ok());
  orvane3::TransferStringRequest_MetricValue text;
  text.set_metric("app.state");
  text.set_endpoint("10.7.7.7");
  text.set_tags("app=web");
  text.set_value("running");
  text.set_timestamp(1700000005);
  ASSERT_TRUE(transfer().StringUpdate({text}).ok());
  ASSERT_TRUE(heartbeat().MineHeartbeatAlive(11, "10.7.7.7").ok());
  ASSERT_TRUE(heartbeat().ReportVersion("10.7.7.7", "2.4.2").ok());

  const auto lines = records(record);
  ASSERT_EQ(lines.size(), 4u);
  // The expected request is rebuilt from what was handed to the client and compared as JSON. The
  // test cannot know the session id beforehand, so it is taken from the record and only its length
  // is checked. The token stays unset because the record leaves it out.
  orvane3::TransferRequest update;
  update.set_sessionid(lines[0]["sessionId"].get<std::string>());
  update.set_ip("10.7.7.7");
  for (const auto& v : values) {
    *update.add_metricvalues() = *v;
  }
  EXPECT_EQ(lines[0]["answer"], "ok");  // the token matched
  EXPECT_EQ(lines[0]["request"], nlohmann::json::parse(proto::ToJson(update).value()));
  EXPECT_EQ(update.sessionid().size(), 36u);

  orvane3::TransferStringRequest strings;
  strings.set_sessionid(lines[1]["sessionId"].get<std::string>());
  strings.set_ip("10.7.7.7");
  *strings.add_metricvalues() = text;
  EXPECT_EQ(lines[1]["answer"], "ok");
  EXPECT_EQ(lines[1]["request"], nlohmann::json::parse(proto::ToJson(strings).value()));

  EXPECT_EQ(lines[2]["method"], "HeartbeatAlive");
  EXPECT_EQ(lines[2]["ip"], "10.7.7.7");
  EXPECT_EQ(lines[2]["count"], 11);
  EXPECT_GT(lines[2]["timeStamp"].get<int64_t>(), 1600000000);
  EXPECT_EQ(lines[2]["sessionId"].get<std::string>().size(), 36u);
  EXPECT_EQ(lines[3]["method"], "ReportVersion");
  EXPECT_EQ(lines[3]["ip"], "10.7.7.7");
  EXPECT_EQ(lines[3]["version"], "2.4.2");
  EXPECT_EQ(lines[3]["sessionId"].get<std::string>().size(), 36u);
}

TEST_F(TransferSinkTest, RefusesAnotherToken) {
  // The agent sends kToken, so the sink must turn the call away, and the name of the gRPC status
  // has to reach the caller's error message.
  Sink sink({"--record", dir_.Join("r.jsonl"), "--expect-token", "other-token"});
  useConfig(config_, sink.addr());
  Status st = transfer().Update(batch(1), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("Unauthenticated"), std::string::npos);
}

TEST_F(TransferSinkTest, ServesHeartbeatCallsAndTheConfiguredItems) {
  // Both files are written before the sink starts, because a missing or ill-formed one ends it
  // with status 2, as the test of bad command lines shows.
  WriteFile(dir_.Join("items.json"),
            R"({"MonitorItems":[{"Id":4,"ScriptName":"disk.sh","Frequency":60}],"MonitorPorts":[22,80]})");
  WriteFile(dir_.Join("klog.json"),
            R"({"KlogConfs":[{"Id":1,"Name":"Out of memory","Content":"oom","ModifyTime":5,"ShortName":"oom"}]})");
  const std::string record = dir_.Join("record.jsonl");
  Sink sink({"--record", record, "--monitor-items", dir_.Join("items.json"), "--klog", dir_.Join("klog.json")});
  ASSERT_NE(sink.port(), 0) << sink.process().Stderr();
  useConfig(config_, "");
  useDiscovery(heartbeatServerIs(sink.addr()));

  auto alive = heartbeat().MineHeartbeatAlive(9, "10.7.7.7");
  ASSERT_TRUE(alive.ok()) << alive.error().message;
  EXPECT_EQ(alive.value().count(), 9);
  EXPECT_GT(alive.value().timestamp(), 1600000000);
  ASSERT_TRUE(heartbeat().ReportVersion("10.7.7.7", "2.4.2").ok());
  auto items = heartbeat().MinePlugins("10.7.7.7-mini");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items.value().monitoritems_size(), 1);
  EXPECT_EQ(items.value().monitoritems(0).scriptname(), "disk.sh");
  EXPECT_EQ(items.value().monitorports_size(), 2);
  auto klog = heartbeat().MineKernelLogKeywords("minihost");
  ASSERT_TRUE(klog.ok());
  ASSERT_EQ(klog.value().klogconfs_size(), 1);
  EXPECT_EQ(klog.value().klogconfs(0).name(), "Out of memory");

  const auto lines = records(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["method"], "HeartbeatAlive");
  EXPECT_EQ(lines[0]["count"], 9);
  EXPECT_EQ(lines[1]["method"], "ReportVersion");
  EXPECT_EQ(lines[1]["version"], "2.4.2");
  EXPECT_EQ(lines[2]["method"], "MonitorItems");
  EXPECT_EQ(lines[3]["method"], "KernelLogConf");
  EXPECT_EQ(lines[3]["ip"], "minihost");
}

TEST_F(TransferSinkTest, ControlFileSwitchesFailuresAndStallsWhileItExists) {
  const std::string control = dir_.Join("control");
  const std::string record = dir_.Join("record.jsonl");
  Sink sink({"--record", record, "--control", control});
  // One second, which is below the 1500 ms stall used later, so the deadline ends that call before
  // the sink answers.
  useConfig(config_, sink.addr(), /*timeout=*/1);
  useDiscovery(heartbeatServerIs(sink.addr()));

  ASSERT_TRUE(transfer().Update(batch(1), 0).ok());
  // The file did not exist when the sink started. Its orders hold from the next call on without a
  // restart, and each new text takes the place of the former one.
  WriteFile(control, "fail Update\n");
  Status failed = transfer().Update(batch(1), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("Unavailable"), std::string::npos);
  EXPECT_TRUE(heartbeat().MineHeartbeatAlive(1, "10.7.7.7").ok());

  WriteFile(control, "stall 1500\n");
  Status stalled = transfer().Update(batch(1), 0);
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().message.find("DeadlineExceeded"), std::string::npos);

  // The way back is tried twice: first with the word ok in the file, then with the file removed.
  WriteFile(control, "ok\n");
  EXPECT_TRUE(transfer().Update(batch(1), 0).ok());
  std::remove(control.c_str());
  EXPECT_TRUE(transfer().Update(batch(1), 0).ok());
}

TEST_F(TransferSinkTest, SummaryTellsEachAcceptedBatchOnStandardOutput) {
  const std::string control = dir_.Join("control");
  // The summary goes to standard output, so the record needs a file of its own; with --summary
  // alone the sink refuses to start.
  Sink sink({"--record", dir_.Join("r.jsonl"), "--control", control, "--summary"});
  ASSERT_NE(sink.port(), 0) << sink.process().Stderr();
  useConfig(config_, sink.addr());

  ASSERT_TRUE(transfer().Update(batch(3), 0).ok());
  WriteFile(control, "fail Update\n");
  // A failed batch gets neither a line nor a number: the next accepted one is batch 2, not 3.
  ASSERT_FALSE(transfer().Update(batch(1), 0).ok());
  std::remove(control.c_str());
  ASSERT_TRUE(transfer().Update(batch(2), 0).ok());

  // The batches carry no endpoint: the request's ip names the sender.
  EXPECT_EQ(sink.Stop().out,
            "batch 1: 3 values from 10.7.7.7 — other 3\n"
            "batch 2: 2 values from 10.7.7.7 — other 2\n");
}

TEST_F(TransferSinkTest, FailFlagFailsTheNamedMethodsFromTheStart) {
  Sink sink({"--record", dir_.Join("r.jsonl"), "--fail", "ReportVersion"});
  useConfig(config_, sink.addr());
  useDiscovery(heartbeatServerIs(sink.addr()));
  EXPECT_FALSE(heartbeat().ReportVersion("10.7.7.7", "2.4.2").ok());
  EXPECT_TRUE(transfer().Update(batch(1), 0).ok());
}

TEST_F(TransferSinkTest, BadCommandLineOrItemFileEndsWithStatus2) {
  WriteFile(dir_.Join("bad.json"), R"({"MonitorItems": "not a list"})");
  // Each command line has one mistake: a port above 65535, a method that does not exist, a
  // registration without --zk, a flag without its value, an item list of the wrong type, a keyword
  // file that is missing.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},
      {"--fail", "Nothing"},
      {"--register", "/a"},
      {"--stall-ms"},
      {"--monitor-items", dir_.Join("bad.json")},
      {"--klog", dir_.Join("missing.json")},
      {"--summary"},  // the record would share standard output
  };
  for (auto args : cases) {
    args.insert(args.begin(), TRANSFER_SINK_BINARY);
    const ProcessResult r = RunProcess(args, "", std::chrono::seconds(60));
    EXPECT_EQ(r.exitStatus, 2) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("transfer-sink: "), std::string::npos) << args[1];
  }
}

// The chain the agent runs at start-up: the sink registered in ZooKeeper, the
// name service reading it, the version report and the alive signals reaching it.
TEST_F(TransferSinkTest, RegisteredSinkIsFoundThroughTheNameService) {
  const std::string zk = SharedZkConnectString();
  const std::string record = dir_.Join("record.jsonl");
  // Nodes of this run alone: the server is shared with every other test.
  const std::string hbsNs = UniqueZkPath("/sinktest-hbs");
  const std::string transferNs = UniqueZkPath("/sinktest-transfer");
  Sink sink({"--record", record, "--zk", zk, "--register", hbsNs, "--register", transferNs});
  // The wait is for the second of the two --register paths, while the node under the first is read
  // below, so the test relies on the sink registering them in the order given.
  ASSERT_TRUE(sink.process().WaitForOutput("registered " + transferNs + "/sink-", std::chrono::seconds(60)))
      << sink.process().Stderr();

  auto zkPool = zookeeper::ZkConnPool::Create();
  auto session = zkPool->GetZkInstance(zk);
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto children = session.value()->ListChildren(hbsNs);
  ASSERT_TRUE(children.ok());
  // UniqueZkPath keeps other tests' nodes out, so a single child can only be this sink's. Its data
  // is a serialized NameNodeContent holding the address and port.
  ASSERT_EQ(children.value().size(), 1u);
  auto data = session.value()->GetNode(hbsNs + "/" + children.value()[0]);
  ASSERT_TRUE(data.ok());
  ::nameservice::NameNodeContent node;
  ASSERT_TRUE(node.ParseFromString(data.value()));
  EXPECT_EQ(node.ip(), "127.0.0.1");
  EXPECT_EQ(static_cast<int>(node.port()), sink.port());

  // The empty address is what sends transfer calls through the name service; with an address set
  // they would reach the sink without using its registration.
  useConfig(config_, "");
  auto names = nameservice::NameContainer::Create(zkPool);
  nameservice::InitListNameService(*names, zk,
                                   {{"heartbeatns", hbsNs}, {"transferns", transferNs}});
  // Both lambdas copy the names pointer, so the container lives as long as the discovery that asks
  // it.
  useDiscovery(std::make_shared<const grpc::Discovery>(grpc::Discovery{
      .getInstance = [names](const std::string& name) { return nameservice::GetInstance(*names, name); },
      .getAllInstance = [names](const std::string& name) { return nameservice::GetAllInstance(*names, name); },
  }));
  EXPECT_TRUE(transfer().Update(batch(2), 0).ok());
  // What the version-report and alive-signal tasks send.
  EXPECT_TRUE(heartbeat().ReportVersion(config_.Get()->ip, cron::kAgentVersion).ok());
  EXPECT_TRUE(heartbeat().MineHeartbeatAlive(1, config_.Get()->ip).ok());

  const auto lines = records(record);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "Update");
  EXPECT_EQ(lines[1]["method"], "ReportVersion");
  EXPECT_EQ(lines[2]["method"], "HeartbeatAlive");
  EXPECT_EQ(lines[2]["count"], 1);

  // Ending the sink ends its session: the registration goes with it.
  EXPECT_EQ(sink.Stop().exitStatus, 0);
  // Stop() has waited for the exit by now. ZooKeeper drops the ephemeral nodes of a closed session
  // at once but keeps those of one merely cut off until its timeout, so the sink has to close its
  // session for this list to be empty.
  auto after = session.value()->ListChildren(hbsNs);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value().empty());
}

}  // namespace
}  // namespace agent::testing
