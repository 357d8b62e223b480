// The agent binary's own threads with every collector group running: a fixed
// set of tasks and a worker pool that grows only with the work running at
// the same moment, so the count does not follow the number of cores. Run
// once on every core and once on a single one; threads the gRPC runtime and
// the HTTP library own are told apart by their names and left out.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "agent_run.h"
#include "support/log_reader.h"
#include "support/subprocess.h"
#include "support/zk_server.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

// Threads of the gRPC runtime (one event-engine thread per core among them)
// and of the HTTP library, which their own branches replace.
const std::set<std::string> kLibraryThreads = {"event_engine",    "grpc_global_tim", "timer_manager",
                                               "default-executo", "resolver-execut", "http"};

// The agent's tasks that keep a thread for good: the main thread (signals),
// the timer service, the log writer, the send-queue consumer, the resender,
// the kernel-log follower, the ZooKeeper client (two threads per session; at
// most two sessions, while a poll replaces one) and its watch tasks (one per
// watched name).
constexpr size_t kFixedThreads = 1 + 1 + 1 + 1 + 1 + 1 + 4 + 2;
// The worker pool: at most one cycle per group (fifteen) and one pass per
// periodic task (history samplers, heartbeats, refreshes, log cleaning, batch
// flushes) run at the same moment, each with at most one child command's
// waiter beside it.
constexpr size_t kMostWorkers = 2 * (15 + 9);

// The agent's own threads of `pid` now, by name.
std::map<std::string, size_t> OwnThreads(pid_t pid) {
  std::map<std::string, size_t> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty() && !kLibraryThreads.contains(name)) ++names[name];
  }
  return names;
}

size_t Total(const std::map<std::string, size_t>& names) {
  size_t n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

std::string Text(const std::map<std::string, size_t>& names) {
  std::string text;
  for (const auto& [name, count] : names) text += name + " " + std::to_string(count) + "\n";
  return text;
}

// Runs the agent with every group every 5 seconds (on the cores of this
// thread, which the agent inherits) for three periods and returns the most
// own threads seen at once, and the names of that moment.
std::map<std::string, size_t> BusiestMoment(const std::string& run) {
  const std::string zk = SharedZkConnectString();
  const std::string transferNs = UniqueZkPath("/threads-transfer");
  const std::string hbsNs = UniqueZkPath("/threads-hbs");
  TempDir dir;
  TransferSink sink(dir.Join("sink.jsonl"), dir.Join("sink.control"), zk, {transferNs, hbsNs});
  EXPECT_GT(sink.port(), 0) << sink.Stderr();
  AgentConfig config(dir, zk, transferNs, hbsNs);
  config.EnableHttpAtAnyPort();
  for (const char* group : {"net", "diskio", "agent"}) {
    config["interval"][group] = 5;
  }
  AgentRun agent(config, run, Periods{.cpu = 5, .mem = 5, .load = 5, .transfer = 5});
  EXPECT_TRUE(agent.Started()) << agent.Stderr();

  std::map<std::string, size_t> busiest;
  const auto end = std::chrono::steady_clock::now() + seconds(16);
  while (std::chrono::steady_clock::now() < end) {
    std::map<std::string, size_t> now = OwnThreads(agent.pid());
    if (Total(now) > Total(busiest)) busiest = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every group has run by now (its first tick comes within 4 s plus a period).
  EXPECT_GT(agent.LogCount("values queued, func names: funcs.MemMetrics"), 1u) << agent.Log();
  EXPECT_EQ(agent.Stop().exitStatus, 0);
  return busiest;
}

TEST(ThreadCountTest, OwnThreadsStayUnderABoundOnOneCoreAndOnAll) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const std::map<std::string, size_t> unrestricted = BusiestMoment("all-cores");

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::map<std::string, size_t> single = BusiestMoment("one-core");
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

  for (const auto* seen : {&unrestricted, &single}) {
    const size_t workers = seen->contains("worker") ? seen->at("worker") : 0;
    EXPECT_LE(Total(*seen) - workers, kFixedThreads) << Text(*seen);
    EXPECT_LE(workers, kMostWorkers) << Text(*seen);
    // No thread per group any more.
    EXPECT_FALSE(seen->contains("collect")) << Text(*seen);
  }
  std::cout << "own threads at the busiest moment, " << CPU_COUNT(&all) << " cores:\n"
            << Text(unrestricted) << "one core:\n"
            << Text(single);
}

}  // namespace
}  // namespace agent::testing
