// The agent binary's signals: SIGHUP re-reads the configuration as
// "/api/reload" does (a broken file keeps the running one), the signals no
// one sends it on purpose leave it running, and a stop afterwards still
// accounts for every value it queued (run_account.h).

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>

#include "agent_run.h"
#include "run_account.h"
#include "sink_scene.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

struct Scene : SinkScene {
  Scene() : SinkScene("signal") {}
};

// How many delivered values carry `endpoint`.
size_t ArrivedFrom(SinkRecord& record, const std::string& endpoint) {
  size_t n = 0;
  for (const nlohmann::json& line : record.Lines()) {
    if (line.value("method", "") != "Update" || line.value("answer", "") != "ok") continue;
    for (const nlohmann::json& v : line["request"].value("MetricValues", nlohmann::json::array())) {
      if (v.value("Endpoint", "") == endpoint) ++n;
    }
  }
  return n;
}

TEST(SignalTest, SighupReloadsTheConfigurationAndABrokenFileKeepsTheRunningOne) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  const Periods periods{.mem = 1};
  AgentRun agent(config, "run", periods);
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return ArrivedFrom(record, "127.0.0.1") > 0; }, seconds(30))) << agent.Log();

  // A changed file: the values are stamped with the new address from the
  // next cycle on, and the log follows the new level.
  config["ip"] = "127.0.0.2";
  config["log"]["loglevel"] = "DEBUG";
  const std::string path = config.Write("run", periods);
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([&] { return ArrivedFrom(record, "127.0.0.2") > 0; }, seconds(30))) << agent.Log();
  EXPECT_TRUE(WaitUntil([&] { return agent.LogCount("[main][reload] reload config,set the loglevel to DEBUG") == 1; },
                        seconds(30)))
      << agent.Log();

  // A broken file: the loader's message is logged and the running
  // configuration stays, address included.
  WriteFile(path, "{\"ip\": \"127.0.0.3\", ");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] { return agent.LogCount("[main][reload] reload config failed, configuration kept:") == 1; },
                        seconds(30)))
      << agent.Log();
  EXPECT_EQ(agent.LogCount("[ERROR][config][LoadConfig] parse config file: " + path + " fail:"), 1u) << agent.Log();
  const size_t before = ArrivedFrom(record, "127.0.0.2");
  EXPECT_TRUE(WaitUntil([&] { return ArrivedFrom(record, "127.0.0.2") > before; }, seconds(30))) << agent.Log();
  EXPECT_EQ(ArrivedFrom(record, "127.0.0.3"), 0u);

  const ProcessResult stopped = agent.Stop();
  EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record})) << agent.Log();
  EXPECT_NE(stopped.err.find("[main] stop begin.Signal: terminated"), std::string::npos) << stopped.err;
}

TEST(SignalTest, StraySignalsLeaveTheAgentRunningAndAStopStillAccountsForEveryValue) {
  Scene s;
  TransferSink sink(s.dir.Join("sink.jsonl"), s.control, s.zk, {s.transferNs, s.hbsNs});
  ASSERT_GT(sink.port(), 0) << sink.Stderr();
  SinkRecord record(s.dir.Join("sink.jsonl"));
  AgentConfig config(s.dir, s.zk, s.transferNs, s.hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return !record.Updates("ok").empty(); }, seconds(30))) << agent.Log();

  for (int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_EQ(::kill(agent.pid(), signal), 0);
    // Still collecting and delivering after it.
    const size_t before = record.Updates("ok").size();
    ASSERT_TRUE(WaitUntil([&] { return record.Updates("ok").size() > before; }, seconds(30))) << agent.Log();
  }

  const ProcessResult stopped = agent.Stop();
  EXPECT_TRUE(AllAccounted(stopped, config.SpillDir(), {&record})) << agent.Log();
  EXPECT_NE(stopped.err.find("[main] stopping agent ok"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace agent::testing
