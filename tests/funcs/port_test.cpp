// PortMetrics against real sockets on loopback, and its error paths through a
// runner that answers from a table.

#include "funcs/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proto/orvane3.pb.h"
#include "support/held_port.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

// A TCP socket listening on a free port of 127.0.0.1.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  uint32_t port() const { return port_; }

 private:
  int fd_;
  uint32_t port_ = 0;
};

std::vector<std::string> Describe(const CollectResult& values) {
  std::vector<std::string> out;
  for (const MetricValuePtr& v : *values) out.push_back(v->tags() + "=" + std::to_string(static_cast<int>(v->value())));
  return out;
}

TEST(PortMetrics, AListeningPortIsAliveAndAFreeOneIsNot) {
  LoopbackSocket listening;
  // Held through the look-up: no other test can listen there meanwhile.
  testing::HeldPort free;
  ASSERT_GT(free.port(), 0);
  const uint32_t freePort = static_cast<uint32_t>(free.port());
  CollectResult values = PortMetrics({listening.port(), freePort}, sys::RunShell);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Describe(values), (std::vector<std::string>{"port=" + std::to_string(listening.port()) + "=1",
                                                        "port=" + std::to_string(freePort) + "=0"}));
}

TEST(PortMetrics, ReadsCountsAndStopsAtAFailedCommand) {
  struct Answer {
    std::string output;
    bool timedOut = false;
    bool fails = false;
  };
  std::map<uint32_t, Answer> answers = {
      {80, {"2\n"}}, {81, {"0\n"}}, {82, {"not a count"}}, {83, {"1\n", true}}, {84, {"", false, true}}, {85, {"1\n"}},
  };
  agent::testing::LogReader log;
  CollectResult values = PortMetrics({80, 81, 82, 83, 84, 85}, [&](const std::string& text, std::chrono::milliseconds) {
    for (const auto& [port, answer] : answers) {
      if (text != PortCountCmd(port)) continue;
      sys::ShellRun run;
      run.output = answer.output;
      run.result.timedOut = answer.timedOut;
      if (answer.fails) run.result.err = Error{"exit status 1"};
      return run;
    }
    ADD_FAILURE() << text;
    return sys::ShellRun{};
  });
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Describe(values), (std::vector<std::string>{"port=80=1", "port=81=0", "port=82=0", "port=83=1"}));
  EXPECT_TRUE(log.Contains("[sys][PortMetrics] exec cmd:" + PortCountCmd(83) + " timeout, killed"));
  EXPECT_TRUE(log.Contains("[sys][PortMetrics] exec cmd:" + PortCountCmd(84) + " failed, error:exit status 1"));
}

TEST(PortMetrics, NoPortsGiveAnEmptyList) {
  CollectResult values = PortMetrics({}, sys::RunShell);
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(values->empty());
}

}  // namespace
}  // namespace agent::funcs
