// The start-up line names the API listeners as the HTTP server binds them.

#include "agent/startup_line.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// The agent's own address comes first and loopback second, and they collapse into one entry when
// equal. Port 0 is printed as configured with a note after the list, and a disabled API gives an
// empty string.
TEST(StartupLineTest, ApiListenersAsTheServerBindsThem) {
  const struct {
    const char* name;
    std::string ip;
    bool enabled;
    int64_t port;
    std::string listeners;
  } cases[] = {
      {"own address and loopback", "10.1.2.3", true, 1988, "10.1.2.3:1988 127.0.0.1:1988"},
      {"loopback once", "127.0.0.1", true, 1988, "127.0.0.1:1988"},
      {"any free port", "10.1.2.3", true, 0, "10.1.2.3:0 127.0.0.1:0 (any free port)"},
      {"disabled", "10.1.2.3", false, 1988, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GlobalConfig cfg;
    cfg.ip = c.ip;
    cfg.http = config::HttpSection{.enabled = c.enabled, .listen_port = c.port};
    EXPECT_EQ(ApiListeners(cfg), c.listeners);
  }
}

TEST(StartupLineTest, NamesBuildConfigurationAddressListenersAndZooKeeper) {
  config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.zk = "zk1:2181,zk2:2181";
  cfg.http = config::HttpSection{.enabled = true, .listen_port = 1988};
  const std::string line = StartupLine(cfg, "/etc/orvane-agent/cfg.json");
  // rfind from position 0 can match only at the very start. The commit varies between builds, so
  // the comparison stops before it and resumes at the closing parenthesis; the version number is
  // literal and must follow a version change.
  EXPECT_EQ(line.rfind("[main] agent 2.4.2 (commit ", 0), 0u) << line;
  EXPECT_NE(line.find("), configuration /etc/orvane-agent/cfg.json, address 10.1.2.3, api 10.1.2.3:1988 "
                      "127.0.0.1:1988, zk zk1:2181,zk2:2181"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace agent
