// PortMetrics on fixture socket tables, against the per-port ss pipeline on
// real sockets of the test's own, and on tables it cannot use.

#include "funcs/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/clock.h"
#include "proto/orvane3.pb.h"
#include "support/fixture_host.h"
#include "support/held_port.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FixtureHost;
using agent::testing::LogReader;

// PortMetrics on a reader that reads the tables anew.
CollectResult PortsOn(const std::vector<uint32_t>& ports, const sys::HostPaths& paths) {
  sys::SocketTableReader sockets(paths, SystemClock(), std::chrono::nanoseconds(0));
  return PortMetrics(ports, sockets);
}

std::vector<std::string> Describe(const CollectResult& values) {
  std::vector<std::string> out;
  for (const MetricValuePtr& v : *values) out.push_back(v->tags() + "=" + std::to_string(static_cast<int>(v->value())));
  return out;
}

// The fixture's sockets: 22 listening on IPv4 and IPv6, 8080 the local end of
// two established connections (from remote port 50000 and 50001), 3306 in
// time-wait, 443 listening on IPv6 only, 65535 an IPv4-mapped IPv6
// connection to remote port 80, 9000 in close-wait on IPv6, UDP 53
// unconnected, UDP 58024 connected to a remote 53, UDP6 5353.
TEST(PortMetrics, AnyStateAnyFamilyAndOnlyTheLocalPortCounts) {
  struct Case {
    uint32_t port;
    int want;
  } cases[] = {
      {22, 1},     {8080, 1},  {3306, 1},  {443, 1}, {65535, 1}, {9000, 1}, {53, 1}, {58024, 1}, {5353, 1},
      {80, 0},     // only a remote port
      {50000, 0},  // only a remote port
      {8, 0},      // ":8" is no suffix match of ":8080"
      {808, 0},    {0, 0},     {65536 + 22, 0},  // no port number that large
  };
  std::vector<uint32_t> ports;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    ports.push_back(c.port);
    want.push_back("port=" + std::to_string(c.port) + "=" + std::to_string(c.want));
  }
  CollectResult values = PortsOn(ports, FixtureHost("proc-net-sockets"));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Describe(values), want);
}

TEST(PortMetrics, NoPortsReadNothing) {
  CollectResult values = PortsOn({}, FixtureHost("no-such-tree"));
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(values->empty());
}

// A table that cannot be read, or that holds a line that is not a socket
// line, leaves every port unchecked: nothing is sent and the failure is
// logged, instead of each port reported down.
TEST(PortMetrics, AnUnusableTableSendsNothingAndLogs) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("port-tables-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& net)> spoil;
    const char* logged;
  } cases[] = {
      {"tcp missing", [](const auto& net) { std::filesystem::remove(net / "tcp"); }, "/net/tcp: No such file"},
      {"udp a directory", [](const auto& net) {
         std::filesystem::remove(net / "udp");
         std::filesystem::create_directory(net / "udp");
       },
       "/net/udp"},
      {"torn line", [](const auto& net) { std::ofstream(net / "tcp", std::ios::app) << "   9: 0100007F:1F\n"; },
       "bad socket table line 6"},
      {"no header", [](const auto& net) { std::ofstream(net / "udp6") << "garbage\n"; }, "no header line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::copy(FixtureHost("proc-net-sockets").procfs, root / "proc", std::filesystem::copy_options::recursive);
    c.spoil(root / "proc/net");
    LogReader log;
    CollectResult values = PortsOn({22, 80}, sys::HostPaths{(root / "proc").string(), "/sys", root.string()});
    ASSERT_TRUE(values.has_value());
    EXPECT_TRUE(values->empty());
    EXPECT_TRUE(log.Contains("[sys][PortMetrics] read socket tables failed, error:")) << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
  std::filesystem::remove_all(root);
}

// A host without IPv6 has no IPv6 tables, and ss lists no IPv6 socket there.
TEST(PortMetrics, MissingIpv6TablesReadAsEmpty) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("port-no-v6-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::filesystem::copy(FixtureHost("proc-net-sockets").procfs, root / "proc", std::filesystem::copy_options::recursive);
  std::filesystem::remove(root / "proc/net/tcp6");
  std::filesystem::remove(root / "proc/net/udp6");
  CollectResult values = PortsOn({22, 443, 5353}, sys::HostPaths{(root / "proc").string(), "/sys", root.string()});
  std::filesystem::remove_all(root);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Describe(values), (std::vector<std::string>{"port=22=1", "port=443=0", "port=5353=0"}));
}

// A socket of the test's own, bound to a port of the system's choosing.
class OwnSocket {
 public:
  OwnSocket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~OwnSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;

  // Binds to loopback port `port` (0: any) and returns the bound port, 0 on failure.
  uint32_t Bind(uint16_t port = 0) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
    socklen_t flen = sizeof family;
    ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &family, &flen);
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
    return LocalPort();
  }
  uint32_t LocalPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The line count of the per-port pipeline the in-process reading stands for.
int PipelineCount(uint32_t port) {
  const std::string cmd = "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  int count = -1;
  if (pipe == nullptr || std::fscanf(pipe.get(), "%d", &count) != 1) return -1;
  return count;
}

// The same answer as the pipeline on this host's own tables, for sockets of
// every kind the test makes: TCP listening on IPv4 and IPv6, UDP, both ends
// of an established connection, and a TCP socket bound but not listening,
// which neither lists. Every port is held by this test throughout, so no
// other program's socket can change an answer between the two readings.
TEST(PortMetrics, AnswersAsTheSsPipelineDoes) {
  if (PipelineCount(1) < 0 || std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss here";
  OwnSocket listener(AF_INET, SOCK_STREAM);
  const uint32_t listening = listener.Bind();
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  OwnSocket udp(AF_INET, SOCK_DGRAM);
  const uint32_t udpPort = udp.Bind();
  OwnSocket client(AF_INET, SOCK_STREAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(listening));
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const uint32_t clientPort = client.LocalPort();
  agent::testing::HeldPort boundOnly;
  std::vector<uint32_t> ports = {listening, udpPort, clientPort, static_cast<uint32_t>(boundOnly.port())};
  OwnSocket v6(AF_INET6, SOCK_STREAM);
  if (const uint32_t v6Port = v6.Bind(); v6Port != 0 && ::listen(v6.fd(), 1) == 0) ports.push_back(v6Port);
  CollectResult values = PortsOn(ports, sys::HostPaths{});
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE("port " + std::to_string(ports[i]));
    const int pipeline = PipelineCount(ports[i]);
    EXPECT_EQ((*values)[i]->value(), pipeline != 0 ? 1 : 0) << "pipeline counted " << pipeline;
  }
  EXPECT_EQ((*values)[0]->value(), 1);  // the listener
  EXPECT_EQ((*values)[2]->value(), 1);  // an established connection's local end
  EXPECT_EQ((*values)[3]->value(), 0);  // bound, neither listening nor connected
}

}  // namespace
}  // namespace agent::funcs
