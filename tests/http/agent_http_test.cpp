// The real agent binary serves the API on its own address and on loopback.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/agent_run.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

TEST(AgentHttp, BothListenersOfTheRunningAgentAnswer) {
  TempDir dir;
  AgentConfig config(dir, SharedZkConnectString(), UniqueZkPath("/http-transfer"), UniqueZkPath("/http-hbs"));
  config["ip"] = "127.0.0.2";
  config.EnableHttpAtAnyPort();
  AgentRun agent(config, "run", Periods{});
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  // "listen_port" 0: the line names the port the system chose, the same on
  // both listeners.
  const int port = agent.ApiPort();
  ASSERT_GT(port, 0) << agent.Stderr();
  const std::string listening = "[INFO][http][StartHttp] http listening [127.0.0.2:" + std::to_string(port) +
                                " 127.0.0.1:" + std::to_string(port) + "]";
  EXPECT_NE(agent.Stderr().find(listening), std::string::npos) << agent.Stderr();
  for (const char* ip : {"127.0.0.2", "127.0.0.1"}) {
    httplib::Client client(ip, port);
    auto version = client.Get("/api/version");
    ASSERT_TRUE(version) << ip;
    EXPECT_EQ(version->status, 200) << ip;
    EXPECT_EQ(nlohmann::json::parse(version->body)["version"], "2.4.2") << ip;
    auto stats = client.Get("/api/stats");
    ASSERT_TRUE(stats) << ip;
    EXPECT_EQ(stats->status, 200) << ip;
  }

  // A reload of a file that became invalid keeps the agent serving.
  WriteFile(dir.Join("run.json"), "{broken");
  auto reload = httplib::Client("127.0.0.1", port).Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500);
  EXPECT_NE(reload->body.find("parse config file:"), std::string::npos) << reload->body;
  auto after = httplib::Client("127.0.0.2", port).Get("/api/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  ProcessResult stopped = agent.Stop();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

TEST(AgentHttp, AListenerThatCannotBindEndsTheAgentWithStatus1) {
  // The port is taken by a socket that listens and never answers.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  TempDir dir;
  AgentConfig config(dir, SharedZkConnectString(), UniqueZkPath("/http-transfer"), UniqueZkPath("/http-hbs"));
  config["http"]["enabled"] = true;
  config["http"]["listen_port"] = port;
  AgentRun agent(config, "run", Periods{});
  const std::string fatal =
      "[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
  // The process ends by itself, whatever the signal finds.
  ProcessResult ended = agent.WaitForEnd();
  close(holder);
  EXPECT_NE(ended.err.find(fatal), std::string::npos) << ended.err;
  EXPECT_EQ(ended.exitStatus, 1) << ended.err;
}

}  // namespace
}  // namespace agent::testing
