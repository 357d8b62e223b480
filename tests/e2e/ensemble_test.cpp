// The real agent against a three-server ZooKeeper ensemble on loopback: the
// leader killed and started again, then two of the three servers stopped for
// longer than the agent's session time-out and brought back. Throughout,
// delivery goes on from the servers the agent already knows; afterwards the
// agent holds exactly one session, its watches fire again, and a transfer
// server registered during the outage is found and takes over when the first
// one dies. Every value is accounted for at the stop (run_account.h).
//
// Nothing here is a verdict on timing: every wait is for an event, with a
// bound generous enough for a loaded machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "run_account.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_ensemble.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

// The agent asks for this session time-out; the test's own clients for others.
constexpr int kAgentSessionMs = 3000;

// The watches the servers hold, summed over every running server (mntr's
// "zk_watch_count"; "wchc" and "wchs" list data watches only, not the
// children watches the agent sets). Only the agent watches anything here.
int64_t WatchCount(const ZkEnsemble& zk) {
  int64_t total = 0;
  for (int i = 0; i < zk.size(); ++i) {
    if (!zk.Running(i)) continue;
    std::istringstream in(ZkFourLetterWord(zk.Address(i), "mntr", seconds(2)));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("zk_watch_count\t", 0) == 0) total += std::stoll(line.substr(line.find('\t') + 1));
    }
  }
  return total;
}

// The descriptors and threads the agent holds, the least of a few looks: one
// that lives only for a moment (a watch task handing over to the next) is not
// there at every look, a leaked one is.
struct Footprint {
  size_t fds = SIZE_MAX;
  size_t threads = SIZE_MAX;
};

size_t entries(const std::string& dir) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir, ec), {}));
}

Footprint footprint(pid_t pid) {
  Footprint least;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int look = 0; look < 5; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    least.fds = std::min(least.fds, entries(proc + "/fd"));
    least.threads = std::min(least.threads, entries(proc + "/task"));
  }
  return least;
}

TEST(Ensemble, LeaderLossAndLostQuorumStopNoDeliveryAndTheAgentRecoversItsSessionAndWatches) {
  ZkEnsemble zk(3);
  std::string error;
  ASSERT_TRUE(zk.Start(&error)) << error;
  const std::string hosts = zk.ConnectString();
  TempDir dir;
  const std::string transferNs = "/ensemble/transfer";
  const std::string hbsNs = "/ensemble/hbs";
  const std::string control = dir.Join("sink.control");

  TransferSink first(dir.Join("first.jsonl"), control, hosts, {transferNs, hbsNs});
  ASSERT_GT(first.port(), 0) << first.Stderr();
  SinkRecord firstRecord(dir.Join("first.jsonl"));
  // Known to nobody until the test registers it during the outage.
  TransferSink second(dir.Join("second.jsonl"));
  ASSERT_GT(second.port(), 0) << second.Stderr();
  SinkRecord secondRecord(dir.Join("second.jsonl"));
  const std::string secondPayload = NameNodePayload("127.0.0.1", static_cast<uint32_t>(second.port()));

  AgentConfig config(dir, hosts, transferNs, hbsNs);
  AgentRun agent(config, "run", Periods{.mem = 1});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  auto callsGrow = [&](size_t by) {
    const size_t calls = firstRecord.Updates("ok").size();
    return WaitUntil([&] { return firstRecord.Updates("ok").size() >= calls + by; }, seconds(30));
  };
  auto oneAgentSession = [&] {
    return WaitUntil([&] { return zk.Sessions(kAgentSessionMs).size() == 1; }, seconds(60));
  };
  auto transferEvents = [&] { return agent.LogCount("Path:" + transferNs + " "); };
  ASSERT_TRUE(callsGrow(2)) << agent.Log();
  ASSERT_TRUE(oneAgentSession()) << ZkFourLetterWord(zk.Address(0), "cons", seconds(2));
  const Footprint before = footprint(agent.pid());

  // The leader crashes: the two others elect a new one, the agent moves its
  // session if it was on the dead server, and sends on meanwhile.
  const int leader = zk.Leader();
  ASSERT_GE(leader, 0) << zk.Output();
  zk.Kill(leader);
  EXPECT_TRUE(WaitUntil([&] { return zk.Leader() >= 0; }, seconds(60))) << zk.Output();
  EXPECT_TRUE(callsGrow(3)) << agent.Log();
  zk.Launch(leader);
  ASSERT_TRUE(zk.WaitServing(seconds(120))) << zk.Output();
  EXPECT_TRUE(oneAgentSession()) << "agent sessions: " << zk.Sessions(kAgentSessionMs).size();

  // Two of three stopped: the last one has no quorum and serves nobody. The
  // agent sends from its cached list for longer than its session time-out;
  // meanwhile the second sink's registration is issued and lands once the
  // ensemble serves again.
  const int down1 = std::max(zk.Leader(), 0);
  const int down2 = (down1 + 1) % zk.size();
  const size_t eventsBefore = transferEvents();
  zk.Stop(down1);
  zk.Stop(down2);
  auto registered = std::async(std::launch::async, [&] {
    return CreateNodeWhenServed(hosts, transferNs + "/during-outage", secondPayload, std::chrono::seconds(180));
  });
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(callsGrow(3)) << agent.Log();
  // Past twice the session time-out, whatever the calls took.
  std::this_thread::sleep_until(stopped + std::chrono::milliseconds(2 * kAgentSessionMs));
  EXPECT_TRUE(callsGrow(1)) << agent.Log();
  zk.Launch(down1);
  zk.Launch(down2);
  ASSERT_TRUE(zk.WaitServing(seconds(120))) << zk.Output();
  ASSERT_TRUE(registered.get()) << "the registration never landed\n" << zk.Output();

  // The agent learns of the new child: by the watch its kept session set
  // again, or by the refetch that follows the end of an expired one.
  EXPECT_TRUE(WaitUntil([&] { return transferEvents() > eventsBefore; }, seconds(60))) << agent.Log();
  ASSERT_TRUE(oneAgentSession()) << "agent sessions: " << zk.Sessions(kAgentSessionMs).size();
  EXPECT_TRUE(callsGrow(2)) << agent.Log();

  // Both watches (transfer and heartbeat nodes) are armed again on the one
  // session. No session, thread or descriptor is left over from the outages. One of
  // each is allowed for gRPC's own worker pool, which grows and shrinks by
  // itself; a session left open leaves two library threads and at least its
  // wake-up pipe.
  ASSERT_TRUE(WaitUntil([&] { return WatchCount(zk) == 2; }, seconds(30))) << "watches: " << WatchCount(zk);
  const Footprint after = footprint(agent.pid());
  EXPECT_LE(after.fds, before.fds + 1) << "descriptors before " << before.fds;
  EXPECT_LE(after.threads, before.threads + 1) << "threads before " << before.threads;

  // The first sink dies: the one registered during the outage takes over, as
  // the agent learnt of it from the watches alone. A batch caught by the
  // death waits out the agent's random retry pauses (up to half a minute)
  // first.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return !secondRecord.Updates("ok").empty(); }, seconds(90)))
      << "the server registered during the outage took nothing\n"
      << agent.Log();
  // The transfer watch fires again at the next change. A change made while
  // the agent waits to refetch after an earlier event (the first sink's node
  // goes with its session) is read by that refetch and fires nothing, so a
  // few changes are made, each once the one before was seen or missed.
  bool fired = false;
  for (int probe = 0; probe < 5 && !fired; ++probe) {
    const size_t events = transferEvents();
    ASSERT_TRUE(CreateNodeWhenServed(hosts, transferNs + "/probe" + std::to_string(probe), secondPayload,
                                     seconds(30)));
    fired = WaitUntil([&] { return transferEvents() > events; }, seconds(15));
  }
  EXPECT_TRUE(fired) << agent.Log();
  EXPECT_TRUE(WaitUntil([&] { return WatchCount(zk) == 2; }, seconds(30))) << "watches: " << WatchCount(zk);

  StopAccount account;
  EXPECT_TRUE(AllAccounted(agent.Stop(), config.SpillDir(), {&firstRecord, &secondRecord}, {}, &account))
      << agent.Log();
  EXPECT_EQ(account.lost, 0);
}

}  // namespace
}  // namespace agent::testing
