// The agent's self collectors: the download-address check against a local
// HTTP server and sockets that never answer, the retry counters, and the spill
// volume of directories whose names the shell must not read.

#include "funcs/self_metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "metrics/stats.h"
#include "proto/orvane3.pb.h"
#include "support/log_reader.h"
#include "support/subprocess.h"

namespace agent::funcs {
namespace {

using agent::testing::TempDir;

double OnlyValue(const CollectResult& values, const std::string& metric) {
  EXPECT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->front()->metric(), metric);
  return values->front()->value();
}

// An HTTP server on 127.0.0.1 that answers every GET with 404, except the
// paths that redirect: "/to?<location>" answers 302 to <location>.
class NotFoundServer {
 public:
  NotFoundServer() {
    server_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("l"));
    });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~NotFoundServer() {
    server_.stop();
    task_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread task_;
};

// A socket on 127.0.0.1 that takes connections into its backlog but never
// answers; or, when closed at once, a port nothing listens on.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(CheckAddr, AnyAnswerCountsAndEverythingElseFailsInTime) {
  NotFoundServer server;
  SilentPort silent;
  std::string refused;
  {
    SilentPort closed;
    refused = closed.url();
  }
  TempDir dir;
  const std::string touched = dir.Join("touched");
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {server.url("/agent-update.tar.gz"), true},
      {server.url(""), true},
      // Redirects are followed, to http and https only.
      {server.url("/to?l=/pkg"), true},
      {server.url("/to?l=" + refused), false},
      {server.url("/to?l=ftp://127.0.0.1/file"), false},
      // TLS towards a server that speaks none.
      {"https" + server.url("/").substr(4), false},
      // Nothing in the URL reaches a shell.
      {server.url("/';touch${IFS}" + touched + ";'"), true},
      {silent.url(), false},
      {refused, false},
      {"", false},
      {"not a url", false},
      {"ftp://127.0.0.1/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckAddr(c.url, std::chrono::milliseconds(300)), c.want);
    // Bounded, not held for as long as a silent server keeps quiet.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  EXPECT_FALSE(std::filesystem::exists(touched));
}

TEST(AgentAddrResolution, ZeroWhenTheConfiguredAddressAnswersElseOne) {
  NotFoundServer server;
  struct Case {
    std::string wget;
    double want;
  };
  for (const Case& c : {Case{server.url("/pkg"), 0}, Case{"", 1}}) {
    SCOPED_TRACE(c.wget);
    config::GlobalConfig cfg;
    cfg.plugin.emplace().wget = c.wget;
    EXPECT_EQ(OnlyValue(AgentAddrResolution(config::Source(cfg)), "sys.host.agent.addr.resolution"), c.want);
  }
}

TEST(AgentRetry, ReportsBothCountersWithoutResettingThem) {
  metrics::Stats stats;
  stats.TransferRetryNum = 3;
  stats.TransferGrayRetryNum = 7;
  for (int run = 0; run < 2; ++run) {
    CollectResult values = AgentRetry(stats);
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0]->metric(), "sys.host.agent.retry");
    EXPECT_EQ((*values)[0]->value(), 3);
    EXPECT_EQ((*values)[1]->metric(), "sys.host.agent.gray.retry");
    EXPECT_EQ((*values)[1]->value(), 7);
  }
}

double SpillVolume(const std::string& dir) {
  config::GlobalConfig cfg;
  cfg.resend.emplace().datadir = dir;
  return OnlyValue(FilledDataMetrics(config::Source(cfg)), "sys.host.filled.data.volume");
}

TEST(FilledDataMetrics, QuotesTheDirectoryForTheShell) {
  TempDir root;
  const std::string names[] = {"spill dir", "$(touch pwned)", "`touch pwned`", "it's; touch pwned", "a\"b$HOME"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string dir = root.Join(name);
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/spill") << std::string(2 * 1024 * 1024 + 100, 'x');
    EXPECT_EQ(SpillVolume(dir), 2);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(root.Join("pwned")));
  }
}

TEST(FilledDataMetrics, ZeroWhenTheSizeCannotBeRead) {
  TempDir root;
  agent::testing::LogReader log;
  EXPECT_EQ(SpillVolume(root.Join("missing")), 0);
  EXPECT_EQ(SpillVolume(""), 0);
  EXPECT_FALSE(log.Contains("[funcs][ProcessMetrics] strconv.ParseFloat failed:"));
  // du prints one line per directory: the output is no single number.
  std::filesystem::create_directories(root.Join("spill/sub"));
  EXPECT_EQ(SpillVolume(root.Join("spill")), 0);
  EXPECT_TRUE(log.Contains("[funcs][ProcessMetrics] strconv.ParseFloat failed:"));
}

}  // namespace
}  // namespace agent::funcs
