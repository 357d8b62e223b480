// scripts/local-stack.sh, the stack behind the README's run command, run with
// the built binaries on free ports in a temporary directory: it tells where
// the values arrive, values reach the sink and are summed up within seconds,
// and one SIGINT stops everything it started.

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

#include "http/api_fixture.h"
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

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// The stack on free ports in a temporary directory, its processes marked by
// an environment entry of their own.
class LocalStack {
 public:
  explicit LocalStack(std::vector<std::string> settings = {})
      : zkPort_(http::testing::FreePort()),
        httpPort_(http::testing::FreePort()),
        mark_("AGENT_STACK_TEST=" + std::to_string(getpid()) + "-" + std::to_string(++started_)) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "AGENT_BIN=" + AgentBinary(),
                                     "TRANSFER_SINK_BIN=" + std::string(TRANSFER_SINK_BINARY),
                                     "AGENT_RUN_DIR=" + dir_.Join("run"),
                                     "AGENT_ZK_PORT=" + std::to_string(zkPort_),
                                     "AGENT_HTTP_PORT=" + std::to_string(httpPort_),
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
  int zkPort() const { return zkPort_; }
  int httpPort() const { return httpPort_; }
  const std::string& mark() const { return mark_; }

 private:
  static inline int started_ = 0;
  TempDir dir_;
  int zkPort_;
  int httpPort_;
  std::string mark_;
  std::unique_ptr<ChildProcess> process_;
  bool ended_ = false;
};

TEST(LocalStackEndToEnd, ValuesFlowWithinSecondsAndOneSigintStopsEverything) {
  const auto deadline = Clock::now() + seconds(40);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  LocalStack stack;
  const ChildProcess& script = stack.process();

  ASSERT_TRUE(script.WaitForOutput("Batches arriving at the sink:", left())) << script.Stdout() << script.Stderr();
  const std::string api = "http://127.0.0.1:" + std::to_string(stack.httpPort());
  const std::string banner = script.Stdout();
  for (const std::string& told : {api + "/api/stats", api + "/api/metrics", api + "/status",
                                  stack.dir().Join("run/sink.jsonl"), stack.dir().Join("run/cfg.json")}) {
    EXPECT_NE(banner.find(told), std::string::npos) << told << " missing from:\n" << banner;
  }
  std::smatch sink;
  ASSERT_TRUE(std::regex_search(banner, sink, std::regex("sink +127\\.0\\.0\\.1:([0-9]+)"))) << banner;
  const int sinkPort = std::stoi(sink[1]);

  // Every group runs every few seconds and a batch goes out every two.
  ASSERT_TRUE(script.WaitForOutput("batch 2: ", left())) << script.Stdout() << script.Stderr();
  EXPECT_TRUE(
      std::regex_search(script.Stdout(), std::regex("batch 1: [0-9]+ values? from 127\\.0\\.0\\.1 — [a-z_]+ [0-9]+")))
      << script.Stdout();
  SinkRecord record(stack.dir().Join("run/sink.jsonl"));
  ASSERT_FALSE(record.Of("Update").empty());
  EXPECT_GT(record.Of("Update")[0].value("values", 0), 0);
  EXPECT_EQ(record.Of("Update")[0].value("answer", ""), "ok");
  httplib::Client client("127.0.0.1", stack.httpPort());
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
  EXPECT_EQ(ProcessesWithEnv(stack.mark()), std::vector<pid_t>{});
  for (int port : {stack.zkPort(), stack.httpPort(), sinkPort}) {
    EXPECT_FALSE(Listening(port)) << port;
  }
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
    EXPECT_FALSE(Listening(stack.zkPort())) << c.setting;
    EXPECT_EQ(ProcessesWithEnv(stack.mark()), std::vector<pid_t>{}) << c.setting;
  }
}

}  // namespace
}  // namespace agent::testing
