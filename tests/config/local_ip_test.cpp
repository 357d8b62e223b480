/*
 * Checks how the agent finds its own address: first from a private ListenAddress in the
 * sshd_config below a root directory, then from the local end of a TCP connection to the zk
 * entries, tried in order. Each InitLocalIp test fills a Source, hands over a root, a dialer and a
 * fake clock through sources(), and reads the ip back from the Source. The boolean argument tells
 * start-up from re-detection, which decides whether failure ends the process and whether the
 * result is announced on stderr or in the agent log. The parsing and dialing helpers are also
 * tested on their own.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// A dialer that answers from a table: targets listed in `reachable` connect
// with the given local address, all others are refused.
struct FakeDialer {
  std::map<std::string, std::string> reachable;
  // Grows together with timeouts, one entry per dial whether it succeeds or not, so tests can
  // check the number and the order of attempts.
  std::vector<std::string> calls;
  std::vector<std::chrono::seconds> timeouts;

  Dialer AsDialer() {
    // The function holds a pointer to this object and records into it, so the FakeDialer must
    // outlive every use of the dialer. Copies of the function still share one record of calls.
    return [this](const std::string& target, std::chrono::seconds timeout) -> Result<std::string> {
      calls.push_back(target);
      timeouts.push_back(timeout);
      if (auto found = reachable.find(target); found != reachable.end()) {
        return found->second;
      }
      return Error{"dial tcp " + target + ": connect: connection refused"};
    };
  }
};

// A socket listening on 127.0.0.1 at a free port; closed by the destructor.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No test calls accept. The kernel completes the handshake for connections waiting in the
    // backlog, and that is enough for a dialer to learn its local address.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Marks the socket as closed, so that the destructor after an explicit Close does not close
      // a descriptor number that may by then belong to something else.
      fd_ = -1;
    }
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
std::string closedTarget() {
  // The number comes from a port that was just bound and released again, so a connection to it is
  // refused at once and needs no timeout.
  Listener listener;
  std::string target = listener.Target();
  listener.Close();
  return target;
}

class LocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Runs while the members, logs_ among them, still exist, because gtest calls TearDown before it
  // destroys the fixture.
  void TearDown() override { log::Flush(); }

  Source config_;

  // A root directory whose sshd_config holds `content`.
  std::string sshRoot(const std::string& content) {
    // ListenAddressLines calls this once per case on the same directory. Creating directories that
    // already exist is no error, and each case's content takes the place of the last.
    std::filesystem::create_directories(rootDir_.Join("etc/ssh"));
    agent::testing::WriteFile(rootDir_.Join("etc/ssh/sshd_config"), content);
    return rootDir_.path();
  }

  void setZk(const std::string& zk) {
    config_.Update([&zk](GlobalConfig& c) { c.zk = zk; });
  }

  // The root chooses the route: one from sshRoot() can yield an address without dialing, while
  // emptyRoot_ has no sshd_config and forces the dialer. The result points at clock_, so it must
  // not outlive the fixture.
  LocalIpSources sources(const std::string& root, Dialer dial) {
    LocalIpSources s;
    s.paths.rootfs = root;
    s.dial = std::move(dial);
    s.clock = &clock_;
    return s;
  }

  agent::testing::LogReader logs_;
  agent::testing::TempDir rootDir_;
  agent::testing::TempDir emptyRoot_;
  agent::testing::FakeClock clock_;
};

TEST_F(LocalIpTest, ListenAddressLines) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  const std::string longComment = "# " + std::string(5000, 'c');
  const std::vector<Case> cases = {
      {"private address", "ListenAddress 10.20.30.40\n", "10.20.30.40"},
      {"blanks around the line", "   ListenAddress 192.168.1.5   \n", "192.168.1.5"},
      {"crlf line end", "Port 22\r\nListenAddress 172.16.0.1\r\n", "172.16.0.1"},
      {"last line without line end", "Port 22\nListenAddress 172.31.255.255", "172.31.255.255"},
      {"after a line longer than the buffer", longComment + "\nListenAddress 10.1.1.1\n", "10.1.1.1"},
      {"first usable one wins", "ListenAddress 10.0.0.1\nListenAddress 10.0.0.2\n", "10.0.0.1"},
      {"mapped IPv4 is private", "ListenAddress ::ffff:10.0.0.7\n", "::ffff:10.0.0.7"},
      {"any IPv4", "ListenAddress 0.0.0.0\n", std::nullopt},
      {"any IPv6", "ListenAddress ::\n", std::nullopt},
      {"public address", "ListenAddress 8.8.8.8\n", std::nullopt},
      {"address with port", "ListenAddress 10.0.0.1:22\n", std::nullopt},
      {"two blanks", "ListenAddress  10.0.0.1\n", std::nullopt},
      {"tab separator", "ListenAddress\t10.0.0.1\n", std::nullopt},
      {"trailing tab", "ListenAddress 10.0.0.1\t\n", std::nullopt},
      {"three fields", "ListenAddress 10.0.0.1 rdomain\n", std::nullopt},
      {"commented out", "#ListenAddress 10.0.0.1\n", std::nullopt},
      {"keyword in small letters", "listenaddress 10.0.0.1\n", std::nullopt},
      {"loopback", "ListenAddress 127.0.0.1\n", std::nullopt},
      {"host name", "ListenAddress host.example\n", std::nullopt},
      {"keyword alone", "ListenAddress\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getSSHAddr(sys::HostPaths{.rootfs = sshRoot(c.content)}), c.want);
  }
}

TEST_F(LocalIpTest, SshdConfigFixtures) {
  EXPECT_EQ(getSSHAddr(sys::HostPaths{.rootfs = agent::testing::FixturePath("config/ssh-root")}), "10.20.30.40");
  // A slash at the end of the root must lead to the same file.
  EXPECT_EQ(getSSHAddr(sys::HostPaths{.rootfs = agent::testing::FixturePath("config/ssh-root/")}), "10.20.30.40");
  EXPECT_EQ(getSSHAddr(sys::HostPaths{.rootfs = agent::testing::FixturePath("config/ssh-none")}), std::nullopt);
}

TEST_F(LocalIpTest, MissingSshdConfigIsLoggedOnly) {
  // A missing file gives the same empty result as a file with no usable line, so for the caller
  // both mean going on to the zk entries.
  EXPECT_EQ(getSSHAddr(sys::HostPaths{.rootfs = emptyRoot_.path()}), std::nullopt);
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[config][getSSHAddr] read " + emptyRoot_.path() + "/etc/ssh/sshd_config failed:open " +
                        emptyRoot_.path() + "/etc/ssh/sshd_config: No such file or directory"));
}

TEST_F(LocalIpTest, PrivateAddressRanges) {
  struct Case {
    const char* addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"192.168.255.255", true},
      {"::ffff:192.168.1.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.167.1.1", false},
      {"192.169.1.1", false},
      {"11.0.0.1", false},
      {"9.255.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"::10.0.0.1", false},
      {"", false},
      {"10.0.0", false},
      {"10.0.0.1.2", false},
      {"010.0.0.1", false},
      {"10.0.0.256", false},
      {" 10.0.0.1", false},
      {"10.0.0.1%eth0", false},
      {"fe80::1%eth0", false},
      {"host.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkAddr(c.addr), c.want) << c.addr;
    // Texts that do not parse are covered by checkAddr alone. The two "any" addresses are left out
    // here, so the table's value for them is a statement about checkAddr and not about
    // isPriviteIP.
    if (auto ip = parseIP(c.addr); ip && std::string(c.addr) != "0.0.0.0" && std::string(c.addr) != "::") {
      EXPECT_EQ(isPriviteIP(*ip), c.want) << c.addr;
    }
  }
}

TEST_F(LocalIpTest, SshAddressWinsWithoutDialing) {
  FakeDialer dialer;
  setZk("10.0.0.5:2181");
  InitLocalIp(config_, true, sources(sshRoot("ListenAddress 10.20.30.40\n"), dialer.AsDialer()));

  EXPECT_EQ(config_.Get()->ip, "10.20.30.40");
  // zk was set above, so dialing would have been possible; no calls shows that the ssh address
  // ends the search.
  EXPECT_TRUE(dialer.calls.empty());
  EXPECT_THAT(logs_.Text(), HasSubstr("[INFO][config][InitLocalIp] Get ssh Addr:10.20.30.40\n"));
}

TEST_F(LocalIpTest, UnreachableFirstEntryCostsTenAttemptsBeforeTheSecond) {
  FakeDialer dialer;
  dialer.reachable["10.0.0.6:2181"] = "10.0.0.77:53412";
  setZk("10.0.0.5:2181,10.0.0.6:2181");

  ::testing::internal::CaptureStderr();
  InitLocalIp(config_, true, sources(emptyRoot_.path(), dialer.AsDialer()));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(config_.Get()->ip, "10.0.0.77");
  // Ten failed attempts on the first entry and one successful attempt on the second.
  ASSERT_EQ(dialer.calls.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(dialer.calls[i], "10.0.0.5:2181");
  }
  EXPECT_EQ(dialer.calls[10], "10.0.0.6:2181");
  for (auto timeout : dialer.timeouts) {
    EXPECT_EQ(timeout, std::chrono::seconds(10));
  }
  // There is a wait after each failed attempt, the tenth included, and none after the success. Ten
  // waits of 6 seconds make the 60s named in the message below.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::seconds(6)));
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed dial tcp 10.0.0.5:2181: "
                             "connect: connection refused dial count: 0\n"));
  // The count in the messages starts at 0, so the tenth and last failure is number 9.
  EXPECT_THAT(err, HasSubstr("dial count: 9\n"));
  EXPECT_THAT(err, Not(HasSubstr("dial count: 10")));
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= 10.0.0.5:2181\n"));
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 10.0.0.77\n"));
}

TEST_F(LocalIpTest, RealConnectionGivesTheLocalAddress) {
  Listener listener;
  setZk(listener.Target());

  ::testing::internal::CaptureStderr();
  InitLocalIp(config_, true, sources(emptyRoot_.path(), DialLocalAddr));
  std::string err = ::testing::internal::GetCapturedStderr();

  // A loopback address is accepted here although checkAddr refuses it: the private-range rule
  // applies to the ssh address, not to the local end of a connection that was made.
  EXPECT_EQ(config_.Get()->ip, "127.0.0.1");
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(LocalIpTest, DialLocalAddrReportsFailures) {
  Listener listener;
  auto local = DialLocalAddr(listener.Target(), std::chrono::seconds(10));
  ASSERT_TRUE(local.ok()) << local.error().message;
  // The system picks the local port, so only its form can be checked.
  EXPECT_THAT(local.value(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));

  std::string closed = closedTarget();
  struct Case {
    std::string target;
    std::string want;
  };
  // The failures come from different steps: the connection itself, an empty target, a target
  // without a port, and a port that is not a number, which fails in the lookup before any
  // connection is tried.
  const std::vector<Case> cases = {
      {closed, "dial tcp " + closed + ": connect: Connection refused"},
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:notaport", "dial tcp 127.0.0.1:notaport: lookup 127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto result = DialLocalAddr(c.target, std::chrono::seconds(10));
    ASSERT_FALSE(result.ok()) << c.target;
    EXPECT_THAT(result.error().message, HasSubstr(c.want)) << c.target;
  }
}

TEST_F(LocalIpTest, StartUpDetectionFailureEndsTheProcess) {
  setZk(closedTarget() + "," + closedTarget());
  // The child runs the whole body again and gets its own closed ports, so the text to match names
  // no target. The fake clock takes the waits between the attempts.
  EXPECT_EXIT(InitLocalIp(config_, true, sources(emptyRoot_.path(), DialLocalAddr)), ExitedWithCode(1),
              HasSubstr("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList\n"));
  // An empty zk is one empty entry.
  setZk("");
  EXPECT_EXIT(InitLocalIp(config_, true, sources(emptyRoot_.path(), DialLocalAddr)), ExitedWithCode(1),
              HasSubstr("get local addr failed after 60s,zk= \n"));
}

TEST_F(LocalIpTest, EmptyZkIsOneEntryTriedTenTimes) {
  FakeDialer dialer;
  setZk("");
  ::testing::internal::CaptureStderr();
  // With false, failure returns to the caller, so the attempts can be counted in this process.
  // With true the same input ends it, as the test above shows.
  InitLocalIp(config_, false, sources(emptyRoot_.path(), dialer.AsDialer()));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dialer.calls, std::vector<std::string>(10, ""));
}

TEST_F(LocalIpTest, ReDetectionFailureKeepsTheAddressInUse) {
  config_.Update([](GlobalConfig& c) { c.ip = "10.0.0.77"; });
  FakeDialer dialer;
  setZk("10.0.0.5:2181,10.0.0.6:2181");

  ::testing::internal::CaptureStderr();
  InitLocalIp(config_, false, sources(emptyRoot_.path(), dialer.AsDialer()));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(config_.Get()->ip, "10.0.0.77");
  // Two entries with ten attempts each; the very last failure is followed by a wait as well.
  EXPECT_EQ(dialer.calls.size(), 20u);
  EXPECT_EQ(clock_.Sleeps().size(), 20u);
  EXPECT_THAT(err, HasSubstr("get local addr failed after 60s,zk= 10.0.0.6:2181\n"));
  // The failure of a single entry goes to stderr, but the final outcome of a re-detection goes to
  // the agent log, together with the address that stays.
  EXPECT_THAT(logs_.Text(),
              HasSubstr("[config][InitLocalIp] get local addr failed from all zk in ZkList, keep ip in use: "
                        "10.0.0.77\n"));
}

TEST_F(LocalIpTest, ReDetectionSuccessGoesToTheAgentLog) {
  FakeDialer dialer;
  dialer.reachable["10.0.0.5:2181"] = "192.168.7.7:40000";
  setZk("10.0.0.5:2181");

  ::testing::internal::CaptureStderr();
  InitLocalIp(config_, false, sources(emptyRoot_.path(), dialer.AsDialer()));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(config_.Get()->ip, "192.168.7.7");
  // At start-up the same line goes to stderr, so a re-detection must be looked for in the agent
  // log instead.
  EXPECT_THAT(err, Not(HasSubstr("get local ip success")));
  EXPECT_THAT(logs_.Text(), HasSubstr("[INFO][config][InitLocalIp] get local ip success: 192.168.7.7\n"));
}

TEST_F(LocalIpTest, DetectionKeepsTheRestOfTheRecord) {
  config_.Update([](GlobalConfig& c) {
    // The section is optional and has to exist before ns can be set through it.
    c.transfer = TransferSection{};
    c.transfer->ns = "/ns/transfer";
  });
  FakeDialer dialer;
  InitLocalIp(config_, true, sources(sshRoot("ListenAddress 10.9.8.7\n"), dialer.AsDialer()));
  EXPECT_EQ(config_.Get()->ip, "10.9.8.7");
  // Detection may replace ip only. Writing back a whole new record would lose ns here.
  EXPECT_EQ(config_.Get()->Transfer().ns, "/ns/transfer");
}

}  // namespace
}  // namespace agent::config
