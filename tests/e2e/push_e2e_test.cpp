// The real agent's push routes forward to the transfer server it discovered,
// on both listeners, and refuse a body over the bound without reading it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "agent_run.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using json = nlohmann::json;

// The values of `metric` the sink received through Update calls.
std::vector<json> Received(SinkRecord& record, const std::string& metric) {
  std::vector<json> found;
  for (const json& call : record.Of("Update")) {
    // A call without the array counts as empty, and a value delivered twice is collected twice, so
    // the caller's size check also catches duplicates.
    for (const json& v : call["request"].value("MetricValues", json::array())) {
      if (v.value("Metric", "") == metric) found.push_back(v);
    }
  }
  return found;
}

TEST(PushEndToEnd, PushedValuesReachTheSinkAndOversizeBodiesAreRefused) {
  TempDir dir;
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/push-transfer");
  const std::string hbsNs = UniqueZkPath("/push-hbs");
  TransferSink sink(dir.Join("sink.jsonl"), dir.Join("sink.control"), zk, {transferNs, hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));

  AgentConfig config(dir, zk, transferNs, hbsNs);
  config["ip"] = "127.0.0.2";
  config.EnableHttpAtAnyPort();
  config["http"]["max_body_mb"] = 1;
  AgentRun agent(config, "run", Periods{});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  const int port = agent.ApiPort();
  ASSERT_GT(port, 0) << agent.Stderr();

  for (const char* ip : {"127.0.0.2", "127.0.0.1"}) {
    const std::string metric = std::string("push.e2e.") + (ip[8] == '2' ? "host" : "loopback");
    const json body = json::array({{{"Metric", metric},
                                    {"Endpoint", "pusher"},
                                    {"Tags", "k=v"},
                                    {"Value", 7.5},
                                    {"Timestamp", 1700000000},
                                    {"MetricType", "gauge"},
                                    {"Frequency", 60}}});
    httplib::Client client(ip, port);
    // The push is forwarded before the answer: a busy host may take a while.
    client.set_read_timeout(std::chrono::seconds(60));
    auto answer = client.Post("/api/update", body.dump(), "application/json");
    ASSERT_TRUE(answer) << ip;
    EXPECT_EQ(answer->status, 200) << ip;
    EXPECT_EQ(answer->body, "success") << ip;
    // No polling is needed here, because the answer comes only after the value has been forwarded.
    const std::vector<json> got = Received(record, metric);
    // Must stop the test on failure, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << ip;
    EXPECT_EQ(got[0].value("Endpoint", ""), "pusher");
    // 7.5 has an exact binary form, so comparing for equality survives the trip through JSON.
    EXPECT_EQ(got[0].value("Value", 0.0), 7.5);
  }

  // 2 << 20 is 2,097,152 bytes, about twice the max_body_mb of 1 set above.
  const std::string oversize(2 << 20, ' ');
  auto refused = httplib::Client("127.0.0.1", port).Post("/api/upload", oversize, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // Comparing parsed JSON ignores key order and spacing, but an additional or absent key still
  // fails.
  EXPECT_EQ(json::parse(refused->body), (json{{"Message", "Error data"}, {"RetCode", 110101}}));

  const ProcessResult stopped = agent.Stop();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

}  // namespace
}  // namespace agent::testing
