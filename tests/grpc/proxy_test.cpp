// The environment's HTTP CONNECT proxy: which one applies to a server, the
// request and answer of the tunnel, and one-shot calls through a proxy to
// Python grpcio while pooled ones go direct.

#include "grpc/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "grpc/channel.h"
#include "grpc/rpc.h"
#include "proto/orvane3.pb.h"
#include "py_server.h"

namespace agent::grpc {
namespace {

// Checks the choice of a proxy and the CONNECT texts as plain functions, then sends real calls
// through a proxy thread. envOf turns a map into the lookup that ProxyFor and Dial use, so the
// variables of the machine play no part; a name missing from the map gives nullopt, which differs
// from one set to an empty string. RelayProxy takes one connection, keeps the request head and,
// for status 200, tunnels to the Python server. A tunnelled channel must be released before its
// RelayProxy goes, because the destructor joins the relaying thread.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(ProxyTest, TheEnvironmentNamesTheProxyUnlessTheServerIsExempt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;
    std::string want;  // proxy addr, empty for none
    std::string credentials;
  };
  const Case cases[] = {
      {"none", {}, "10.0.0.5", "", ""},
      {"http_proxy", {{"http_proxy", "http://proxy.local:3128"}}, "10.0.0.5", "proxy.local:3128", ""},
      {"https_proxy first",
       {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}},
       "10.0.0.5",
       "b:2",
       ""},
      {"grpc_proxy first",
       {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}, {"grpc_proxy", "http://c:3"}},
       "10.0.0.5",
       "c:3",
       ""},
      {"empty grpc_proxy means none", {{"grpc_proxy", ""}, {"http_proxy", "http://a:1"}}, "10.0.0.5", "", ""},
      {"credentials and path", {{"http_proxy", "http://user:pw@p:8080/x"}}, "10.0.0.5", "p:8080", "user:pw"},
      {"default port", {{"http_proxy", "http://p"}}, "10.0.0.5", "p:80", ""},
      {"v6 proxy", {{"http_proxy", "http://[fe80::1]"}}, "10.0.0.5", "[fe80::1]:80", ""},
      {"other scheme", {{"http_proxy", "https://p:1"}}, "10.0.0.5", "", ""},
      {"no host", {{"http_proxy", "http://"}}, "10.0.0.5", "", ""},
      {"exempt by suffix",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost, .Example.com"}},
       "transfer.example.com",
       "",
       ""},
      {"exempt by address", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.5"}}, "10.0.0.5", "", ""},
      {"not exempt", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com,,"}}, "10.0.0.5", "p:1", ""},
      {"no_grpc_proxy first",
       {{"http_proxy", "http://p:1"}, {"no_grpc_proxy", "other"}, {"no_proxy", "10.0.0.5"}},
       "10.0.0.5",
       "p:1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proxy = ProxyFor(Address{.host = c.host, .port = 6060}, envOf(c.env));
    if (c.want.empty()) {
      EXPECT_FALSE(proxy);
      continue;
    }
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->addr, c.want);
    EXPECT_EQ(proxy->credentials, c.credentials);
  }
}

TEST(ProxyTest, ConnectRequestAndAnswer) {
  HttpProxy proxy{.addr = "p:1", .address = {}, .credentials = "user:pw"};
  // The target appears with its port in both the request line and Host. The credentials are sent
  // as the base64 of "user:pw".
  EXPECT_EQ(ConnectRequest("10.0.0.5:6060", proxy),
            "CONNECT 10.0.0.5:6060 HTTP/1.0\r\nHost: 10.0.0.5:6060\r\nUser-Agent: grpc-httpcli/0.0\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
  // Without credentials the header is left out altogether, not sent empty.
  proxy.credentials.clear();
  EXPECT_EQ(ConnectRequest("h:1", proxy), "CONNECT h:1 HTTP/1.0\r\nHost: h:1\r\nUser-Agent: grpc-httpcli/0.0\r\n\r\n");

  EXPECT_EQ(ConnectAnswerStatus("HTTP/1.1 200 Connection established").value(), 200);
  EXPECT_EQ(ConnectAnswerStatus("HTTP/1.0 407 Proxy Authentication Required\r\nX: y").value(), 407);
  // Each of these must give an error and not a number: no text, another protocol, two digits, no
  // digits, and a version other than HTTP/1.x, even though that last line holds a 200.
  for (const char* bad : {"", "SSH-2.0-OpenSSH", "HTTP/1.1 20", "HTTP/1.1 abc", "HTTP/2 200 OK"}) {
    EXPECT_FALSE(ConnectAnswerStatus(bad).ok()) << bad;
  }
}

// A proxy on loopback for one tunnel: records the request head, answers with
// `status` and, on 200, relays bytes to `target` both ways until either side
// closes.
class RelayProxy {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket listens
  // before the thread starts, so url() can be dialled as soon as the object exists.
  RelayProxy(int status, std::string target) : status_(status), target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    task_ = std::thread([this] { serve(); });
  }
  ~RelayProxy() {
    task_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head; read after the call that went through.
  const std::string& head() const { return head_; }

 private:
  void serve() {
    const int client = ::accept(listener_, nullptr, nullptr);
    char buf[16384];
    // The head may arrive in pieces, so this reads on until the blank line that ends it. A client
    // that closes earlier ends the thread without an answer.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head_.append(buf, static_cast<size_t>(n));
    }
    // Only the number matters to the client: the error expected below for 407 does not contain the
    // reason text.
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Proxy Says\r\n\r\n";
    (void)!::write(client, answer.data(), answer.size());
    if (status_ == 200) {
      relay(client);
    }
    ::close(client);
  }
  void relay(int client) {
    const auto colon = target_.rfind(':');
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target_.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // Waits without a limit. A side that closes also wakes the poll; its read then returns 0 and
    // ends the relay.
    while (::poll(fds, 2, -1) > 0) {
      // When both sides are ready, the client goes first. The server's bytes stay in the socket,
      // and the next poll reports them again.
      const int from = (fds[0].revents != 0) ? client : server;
      const int to = from == client ? server : client;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) {
        break;
      }
    }
    ::close(server);
  }

  int status_;
  std::string target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread task_;
  // Filled by the thread before it writes its answer, which is why a test looks at it only after
  // the call has returned.
  std::string head_;
};

TEST(ProxyTest, OneShotCallsGoThroughTheProxyPooledOnesDirect) {
  testing::PyGrpcServer server;
  ASSERT_TRUE(server.up()) << server.Stderr();
  orvane3::TransferResponse answer;
  answer.set_total(4);
  server.Answer("*", answer.SerializeAsString());
  orvane3::TransferRequest req;
  // A lambda, so that each call counts its 60 seconds from its own start.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };

  {
    RelayProxy proxy(200, server.addr());
    ChannelPtr channel = Dial(server.addr(), DialKind::kOneShot, envOf({{"http_proxy", proxy.url()}})).value();
    orvane3::TransferResponse rsp;
    const RpcStatus st = UnaryCall(*channel, kTransferUpdate, req, rsp, deadline());
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(rsp.total(), 4);
    channel.reset();  // ends the tunnel
  }
  {
    RelayProxy proxy(407, server.addr());
    ChannelPtr channel = Dial(server.addr(), DialKind::kOneShot, envOf({{"grpc_proxy", proxy.url()}})).value();
    orvane3::TransferResponse rsp;
    const RpcStatus st = UnaryCall(*channel, kTransferUpdate, req, rsp, deadline());
    EXPECT_EQ(st.code, Code::kUnavailable);
    EXPECT_EQ(st.message, "HTTP proxy returned response code 407");
    // The refused tunnel leaves no connection to the server behind, so the channel is of no
    // further use.
    EXPECT_TRUE(IsBroken(channel));
    // rfind with position 0 matches only at the very start, so this checks a prefix. The line must
    // name the server, not the proxy.
    EXPECT_EQ(proxy.head().rfind("CONNECT " + server.addr() + " HTTP/1.0\r\n", 0), 0u) << proxy.head();
  }
  // A pooled channel never asks the proxy: this one names a dead port.
  ChannelPtr pooled =
      Dial(server.addr(), DialKind::kPooled, envOf({{"http_proxy", "http://127.0.0.1:1"}})).value();
  orvane3::TransferResponse rsp;
  EXPECT_TRUE(UnaryCall(*pooled, kTransferUpdate, req, rsp, deadline()).ok());
  // The tunnelled call and the pooled one. The call that met the 407 never reached the server.
  EXPECT_EQ(server.AllReceived().size(), 2u);
}

}  // namespace
}  // namespace agent::grpc
