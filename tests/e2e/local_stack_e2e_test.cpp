// scripts/local-stack.sh, the stack behind the README's run command, run with
// the built binaries on ports the servers find free themselves, in a temporary
// directory: it tells where the values arrive, values reach the sink and are
// summed up, and one SIGINT stops everything it started.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/subprocess.h"
#include "transfer_sink.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Script() { return SourceDir() + "/scripts/local-stack.sh"; }

// The pids of the processes whose environment holds `entry`: the script hands
// its environment down to every process it starts, ZooKeeper's JVM included.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string env = ReadFile("/proc/" + std::string(e->d_name) + "/environ");
    if (env.find(entry + '\0') != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// The stack in a temporary directory, every server at a port it finds free
// itself (port 0), its processes marked by an environment entry of their own.
class LocalStack {
 public:
  explicit LocalStack(std::vector<std::string> settings = {})
      : mark_("AGENT_STACK_TEST=" + std::to_string(getpid()) + "-" + std::to_string(++started_)) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "AGENT_BIN=" + AgentBinary(),
                                     "TRANSFER_SINK_BIN=" + std::string(TRANSFER_SINK_BINARY),
                                     "AGENT_RUN_DIR=" + dir_.Join("run"),
                                     "AGENT_ZK_PORT=0",
                                     "AGENT_HTTP_PORT=0",
                                     mark_};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(Script());
    process_ = std::make_unique<ChildProcess>(argv, dir_.path());
  }
  ~LocalStack() {
    // A failed test must not leave the stack behind: stop it the way a user
    // would, then make sure.
    if (!ended_) {
      Interrupt();
      Wait(seconds(20));
    }
    for (pid_t pid : ProcessesWithEnv(mark_)) kill(pid, SIGKILL);
  }

  // What a Ctrl-C on the terminal does to the script.
  void Interrupt() { process_->Signal(SIGINT); }
  ProcessResult Wait(std::chrono::milliseconds limit) {
    ended_ = true;
    return process_->Wait(limit);
  }
  const ChildProcess& process() const { return *process_; }
  const TempDir& dir() const { return dir_; }
  const std::string& mark() const { return mark_; }

 private:
  static inline int started_ = 0;
  TempDir dir_;
  std::string mark_;
  std::unique_ptr<ChildProcess> process_;
  bool ended_ = false;
};

// The port of the first "127.0.0.1:<port>" after `label` in `text`; 0 when
// there is none.
int PortAfter(const std::string& text, const std::string& label) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(label + " +(http://)?127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return std::stoi(found[2]);
}

TEST(LocalStackEndToEnd, ValuesFlowAndOneSigintStopsEverything) {
  // Generous: on a loaded machine the JVM alone may take many seconds.
  const auto deadline = Clock::now() + seconds(120);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  LocalStack stack;
  const ChildProcess& script = stack.process();

  ASSERT_TRUE(script.WaitForOutput("Batches arriving at the sink:", left())) << script.Stdout() << script.Stderr();
  const std::string banner = script.Stdout();
  // Every port as the servers found it, told by the banner.
  const int zkPort = PortAfter(banner, "zookeeper");
  const int sinkPort = PortAfter(banner, "sink");
  const int httpPort = PortAfter(banner, "open");
  ASSERT_GT(zkPort, 0) << banner;
  ASSERT_GT(sinkPort, 0) << banner;
  ASSERT_GT(httpPort, 0) << banner;
  const std::string api = "http://127.0.0.1:" + std::to_string(httpPort);
  for (const std::string& told : {api + "/api/stats", api + "/api/metrics", api + "/status",
                                  stack.dir().Join("run/sink.jsonl"), stack.dir().Join("run/cfg.json")}) {
    EXPECT_NE(banner.find(told), std::string::npos) << told << " missing from:\n" << banner;
  }
  EXPECT_NE(script.Stderr().find("[INFO][http][StartHttp] http listening [127.0.0.1:" + std::to_string(httpPort) + "]"),
            std::string::npos)
      << script.Stderr();

  // Every group runs every few seconds and a batch goes out every two.
  ASSERT_TRUE(script.WaitForOutput("batch 2: ", left())) << script.Stdout() << script.Stderr();
  EXPECT_TRUE(
      std::regex_search(script.Stdout(), std::regex("batch 1: [0-9]+ values? from 127\\.0\\.0\\.1 — [a-z_]+ [0-9]+")))
      << script.Stdout();
  SinkRecord record(stack.dir().Join("run/sink.jsonl"));
  ASSERT_FALSE(record.Of("Update").empty());
  EXPECT_GT(record.Of("Update")[0].value("values", 0), 0);
  EXPECT_EQ(record.Of("Update")[0].value("answer", ""), "ok");
  httplib::Client client("127.0.0.1", httpPort);
  auto stats = client.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);

  stack.Interrupt();
  const ProcessResult result = stack.Wait(left());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("local stack stopped"), std::string::npos) << result.out;
  // The agent was stopped by the script, and spilled what it still held.
  EXPECT_NE(result.err.find("[main] stop begin.Signal: terminated"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[main] stopping agent ok"), std::string::npos) << result.err;
  // Every process of the stack has ended, so nothing of it listens any more
  // (a port it freed may already serve another test: it is not asked).
  EXPECT_EQ(ProcessesWithEnv(stack.mark()), std::vector<pid_t>{});
}

TEST(LocalStackEndToEnd, RefusesToStartWithoutItsPartsAndStartsNothing) {
  TempDir dir;
  WriteFile(dir.Join("no-ns.json"), R"({"zk": "127.0.0.1:2181", "transfer": {"addr": ""}})");
  struct Case {
    std::string setting;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"AGENT_BIN=" + dir.Join("missing-agent"), "missing-agent is not built"},
      {"TRANSFER_SINK_BIN=" + dir.Join("missing-sink"), "missing-sink is not built"},
      {"AGENT_CONFIG=" + dir.Join("no-ns.json"), "no \"transfer\".\"ns\" or \"heartbeat\".\"ns\""},
  };
  for (const Case& c : cases) {
    LocalStack stack({c.setting});
    const ProcessResult result = stack.Wait(seconds(10));
    EXPECT_EQ(result.exitStatus, 1) << c.setting << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ProcessesWithEnv(stack.mark()), std::vector<pid_t>{}) << c.setting;
  }
}

}  // namespace
}  // namespace agent::testing
