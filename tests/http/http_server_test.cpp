// The event-driven server itself, spoken to over raw sockets: deadlines for
// slow clients, body bounds whatever the framing, pipelining, malformed
// framing, methods without a route, handlers that block, and many idle
// connections on one thread.

#include "http/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "push_env.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::ConnectLoopback;

// A wait no healthy server comes near; a broken one fails the test at it
// instead of hanging it.
constexpr auto kGiveUp = 60s;

// A latch the test opens; handlers report when they are inside.
class Latch {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGiveUp, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// A server on a free loopback port with a few routes that count their calls.
class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBound = 4096;

  void Serve(ServerOptions options = ServerOptions{.maxBodyBytes = kBound, .oversize = {}}) {
    auto router = std::make_shared<Router>();
    router->Post("/echo", [this](const Request& req, Response& res) {
      ++calls_;
      res.set_content(req.body, "text/plain");
    });
    router->Get("/echo", [this](const Request& req, Response& res) {
      ++calls_;
      res.set_content(req.get_param_value("n"), "text/plain");
    });
    router->GetInline("/fast", [this](const Request&, Response& res) {
      ++calls_;
      res.set_content("fast", "text/plain");
    });
    router->Get("/pooled", [](const Request&, Response& res) { res.set_content("pooled", "text/plain"); });
    router->Get("/block", [this](const Request&, Response& res) {
      latch_.Enter();
      res.set_content("released", "text/plain");
    });
    Result<int> port = server_.Listen("127.0.0.1", 0, std::move(router), std::move(options));
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = port.value();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  void TearDown() override {
    latch_.Open();
    for (int fd : fds_) ::close(fd);
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // A connection whose reads give up after kGiveUp; closed at the end.
  int Connect() {
    const int fd = ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    timeval limit{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    fds_.push_back(fd);
    return fd;
  }
  static bool Send(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until the server closes: true when it did (not a read time-out).
  static bool ClosedByServer(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // The next `n` answers on `fd`, each read by its Content-Length.
  static std::vector<Answer> ReadAnswers(int fd, std::size_t n) {
    std::vector<Answer> answers;
    std::string text;
    char buf[4096];
    while (answers.size() < n) {
      const std::size_t headEnd = text.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t at = text.find("Content-Length: ");
        const std::size_t length = at < headEnd ? std::strtoul(text.c_str() + at + 16, nullptr, 10) : 0;
        if (text.size() >= headEnd + 4 + length) {
          answers.push_back({std::atoi(text.c_str() + 9), text.substr(headEnd + 4, length)});
          text.erase(0, headEnd + 4 + length);
          continue;
        }
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      text.append(buf, static_cast<std::size_t>(got));
    }
    return answers;
  }

  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> calls_{0};
  Latch latch_;
  std::vector<int> fds_;
};

TEST_F(HttpServerTest, SlowClientsAreClosedAtTheirDeadline) {
  ServerOptions options{.maxBodyBytes = kBound, .oversize = {}};
  options.deadlines.head = 200ms;
  options.deadlines.body = 200ms;
  options.deadlines.idle = 200ms;
  Serve(std::move(options));
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool trickle;       // then one more header byte after another
  };
  const Case cases[] = {
      {"a connection that sends nothing", "", false},
      {"a head that stops halfway", "GET /fast HTTP/1.1\r\nHost: x\r\n", false},
      // Each byte comes well within the deadline; the head as a whole does not.
      {"a head trickled a byte at a time", "GET /fast HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
      {"a body that stops halfway", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    ASSERT_TRUE(c.first.empty() || Send(fd, c.first));
    if (c.trickle) {
      // Until the server closes; a server without a head deadline would keep
      // taking bytes for the whole minute.
      bool refused = false;
      for (int i = 0; i < 1200 && !refused; ++i) {
        refused = !Send(fd, "a");
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(refused);
    } else {
      EXPECT_TRUE(ClosedByServer(fd));
    }
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, AChunkedBodyOverTheBoundIsRefusedBeforeItIsRead) {
  ServerOptions options{.maxBodyBytes = kBound, .oversize = {}};
  options.oversize["/echo"] = [](const Request& req, Response& res) {
    res.status = 400;
    res.set_content("too large for " + req.path, "text/plain");
  };
  Serve(std::move(options));
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

  // A chunk announced as 1 GiB: refused at its size line, with nothing of it
  // sent, so nothing of it can have been kept.
  int fd = Connect();
  ASSERT_TRUE(Send(fd, head + "40000000\r\n" + "abc"));
  auto answers = ReadAnswers(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[0].body, "too large for /echo");

  // Small chunks that add up to more than the bound.
  fd = Connect();
  std::string chunks = head;
  for (std::size_t sent = 0; sent <= 2 * kBound; sent += 256) chunks += "100\r\n" + std::string(256, 'x') + "\r\n";
  ASSERT_TRUE(Send(fd, chunks + "0\r\n\r\n"));
  answers = ReadAnswers(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(calls_, 0);

  // Within the bound, chunked is read whole.
  fd = Connect();
  ASSERT_TRUE(Send(fd, head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  answers = ReadAnswers(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "hello world");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Serve();
  // The first runs on a handler thread and the second inline: the second
  // is ready first, and still answered second.
  const int fd = Connect();
  ASSERT_TRUE(Send(fd,
                   "GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthree"
                   "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /echo?n=5 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answers = ReadAnswers(fd, 5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].body, "1");
  EXPECT_EQ(answers[1].body, "fast");
  EXPECT_EQ(answers[2].body, "three");
  EXPECT_EQ(answers[3].status, 404);
  EXPECT_EQ(answers[4].body, "5");
}

TEST_F(HttpServerTest, AmbiguousFramingIsRefused400WithoutTheHandler) {
  Serve();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two different lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"},
      {"the same length twice", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"a list of lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc"},
      {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc"},
      {"chunked and length", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc"},
      {"a coding other than chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
      {"chunked not last", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc"},
      {"a broken chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"no request line", "\x01\x02\x03\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    ASSERT_TRUE(Send(fd, c.request));
    const auto answers = ReadAnswers(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_TRUE(ClosedByServer(fd));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, MethodsWithoutARouteAre404AndRunNoHandler) {
  Serve();
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    const int fd = Connect();
    ASSERT_TRUE(Send(fd, std::string(method) + " /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n" +
                             "GET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answers = ReadAnswers(fd, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 404);
    EXPECT_EQ(answers[0].body, "");
    // The connection goes on.
    EXPECT_EQ(answers[1].body, "2");
  }
  EXPECT_EQ(calls_, 6);  // the GETs only
}

TEST_F(HttpServerTest, ABlockedHandlerHoldsOnlyItsOwnCaller) {
  Serve();
  std::thread held([this] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kGiveUp);
    auto res = client.Get("/block");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "released");
  });
  ASSERT_TRUE(latch_.WaitInside(1));
  // While the handler is held, inline and pooled routes both answer.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kGiveUp);
  for (const char* path : {"/fast", "/pooled"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  latch_.Open();
  held.join();
}

// The threads of this process.
int threadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

TEST_F(HttpServerTest, ManyIdleConnectionsAreServedByTheOneLoopThread) {
  Serve();
  {
    httplib::Client warm("127.0.0.1", port_);
    ASSERT_TRUE(warm.Get("/fast"));
  }
  const int before = threadCount();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Connect());
  // Connections are taken in order: once the last answers, all were taken.
  const int last = Connect();
  ASSERT_TRUE(Send(last, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(ReadAnswers(last, 1).size(), 1u);
  // A thread per connection would add 200; other parts of this test program
  // may start or end a thread meanwhile.
  EXPECT_LT(threadCount() - before, 5);
  // Each of them is still served.
  for (int fd : {idle.front(), idle.back()}) {
    ASSERT_TRUE(Send(fd, "GET /echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answers = ReadAnswers(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "7");
  }
}

TEST_F(HttpServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  ServerOptions options{.maxBodyBytes = kBound, .oversize = {}};
  options.maxConnections = 2;
  Serve(std::move(options));
  const int first = Connect();
  const int second = Connect();
  const int third = Connect();
  EXPECT_TRUE(ClosedByServer(third));
  for (int fd : {first, second}) {
    ASSERT_TRUE(Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ReadAnswers(fd, 1).size(), 1u);
  }
  // A place that comes free is taken again.
  ::shutdown(first, SHUT_RDWR);
  EXPECT_TRUE(agent::testing::WaitUntil([&] {
    const int fd = Connect();
    return Send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n") && ReadAnswers(fd, 1).size() == 1;
  }));
}

TEST_F(HttpServerTest, AnExpectedContinueIsAnsweredBeforeTheBody) {
  Serve();
  const int fd = Connect();
  ASSERT_TRUE(Send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(Send(fd, "body"));
  const auto answers = ReadAnswers(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "body");
}

TEST(HttpServerListen, ABoundPortIsExclusiveAndTheRunEndsAtStop) {
  HttpServer first;
  Result<int> port = first.Listen("127.0.0.1", 0, std::make_shared<Router>(), ServerOptions{});
  ASSERT_TRUE(port.ok());
  HttpServer second;
  int error = 0;
  Result<int> again = second.Listen("127.0.0.1", port.value(), std::make_shared<Router>(), ServerOptions{}, {}, &error);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Address already in use");
  EXPECT_EQ(error, EADDRINUSE);
  Result<int> notAnAddress = second.Listen("no-such-host", 0, std::make_shared<Router>(), ServerOptions{});
  EXPECT_FALSE(notAnAddress.ok());

  first.Stop();  // before Run: Run returns at once
  EXPECT_TRUE(first.Run().ok());
}

}  // namespace
}  // namespace agent::http
