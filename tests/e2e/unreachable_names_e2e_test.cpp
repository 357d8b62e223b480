// The real agent with one transfer-sink registered under its transfer service
// node beside fourteen children that can never be reached (no ip, a port out
// of range, data that does not decode). Kept as instances, they made the first
// flushes fail at random and open back-off windows, and the first values took
// minutes to arrive; left out, every flush goes to the one server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent_run.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

// A failed flush attempt (the attempt index follows).
constexpr char kAttemptFailed[] = "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ";

TEST(UnreachableNamesEndToEnd, EveryFlushGoesToTheOneReachableServer) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/unreachable-transfer");
  const std::string hbsNs = UniqueZkPath("/unreachable-hbs");
  ZkAdmin admin(zk);
  const std::vector<std::pair<std::string, std::string>> unreachable = {
      {"port-0-a", NameNodePayload("127.0.0.1", 0)},
      {"port-0-b", NameNodePayload("10.0.0.2", 0)},
      {"port-65536", NameNodePayload("127.0.0.1", 65536)},
      {"port-70000", NameNodePayload("10.0.0.3", 70000)},
      {"no-ip-a", NameNodePayload("", 7000)},
      {"no-ip-b", NameNodePayload("", 7001)},
      {"no-ip-c", NameNodePayload("", 0)},
      {"blank-in-ip", NameNodePayload("bad host", 7000)},
      {"port-in-ip", NameNodePayload("127.0.0.1:1", 1)},
      {"garbage-a", "\xff\xff\xff"},
      {"garbage-b", "\x0a\xff"},
      {"empty", ""},
      {"text", "127.0.0.1:7000"},
      {"octet-256", NameNodePayload("10.0.0.256", 7000)},
  };
  ASSERT_EQ(unreachable.size(), 14u);
  for (const auto& [child, payload] : unreachable) {
    ASSERT_EQ(admin.Create(transferNs + "/" + child, payload), 0) << child;
  }

  TempDir dir;
  TransferSink sink(dir.Join("sink.jsonl"), dir.Join("sink.control"), zk, {transferNs, hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(dir.Join("sink.jsonl"));
  AgentConfig config(dir, zk, transferNs, hbsNs);
  const auto started = std::chrono::steady_clock::now();
  AgentRun agent(config, "run", Periods{.mem = 1, .transfer = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  // Three batches, so that several flushes had the chance to pick a child.
  ASSERT_TRUE(WaitUntil([&] { return record.Updates("ok").size() >= 3; }, seconds(60))) << agent.Log();
  const auto firstBatches = std::chrono::steady_clock::now() - started;
  RecordProperty("seconds_to_three_batches",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(firstBatches).count() / 1000.0));
  EXPECT_EQ(agent.Stop().exitStatus, 0);

  EXPECT_EQ(agent.LogCount(kAttemptFailed), 0u) << agent.Log();
  EXPECT_TRUE(record.Updates("failed").empty());
  // Each child logged once at start-up, where the watch and the list fetch
  // both met it.
  EXPECT_EQ(agent.LogCount("unusable name node left out") + agent.LogCount("parse name node content error"),
            unreachable.size())
      << agent.Log();
}

}  // namespace
}  // namespace agent::testing
