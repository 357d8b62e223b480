/*
 * Runs Update against small servers on loopback and compares its return code and the text it
 * writes to the stream. RecordingApi answers through an HTTP router and keeps the last request,
 * while RawApi sends bytes straight from a socket, so an answer can break the protocol. Both pass
 * their own port to Update through the configuration that Config() returns.
 */
#include "http/upload_mode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>

#include "config/global_config.h"
#include "push_env.h"

namespace agent::http {
namespace {

using testing::LoopbackServer;

// At 51 bytes this clears the 32-byte minimum that Update accepts. RawApi also searches for it to
// tell that a request has arrived in full.
constexpr char kBody[] = R"([{"Metric":"app.qps","Endpoint":"web-1","Value":1}])";

// An agent API stand-in that records what it receives and answers as told.
class RecordingApi {
 public:
  // The handler captures this during construction; as server_ is initialised last, the mutex and
  // the recorded fields already exist when a request can come in.
  RecordingApi()
      : server_([this](Router& r) {
          r.Post("/api/update", [this](const Request& req, Response& res) {
            // Update blocks the test's thread while the handler runs on another one, so both sides
            // take the lock.
            std::lock_guard lock(mu_);
            ++requests_;
            body_ = req.body;
            contentType_ = req.get_header_value("Content-Type");
            res.status = status_;
            res.set_content(answer_, "text/plain");
          });
        }) {}

  void AnswerWith(int status, std::string answer) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(answer);
  }
  config::GlobalConfig Config() const {
    config::GlobalConfig cfg;
    cfg.http = config::HttpSection{};
    cfg.http->listen_port = server_.port();
    return cfg;
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string contentType() const {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "success";
  int requests_ = 0;
  std::string body_, contentType_;
  LoopbackServer server_;  // last: stopped before the state it uses goes
};

TEST(UploadModeTest, PostsTheDataToTheAgentsOwnPushEndpoint) {
  RecordingApi api;
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), kBody, out), 0);
  EXPECT_EQ(out.str(), "success\n");
  EXPECT_EQ(api.body(), kBody);
  EXPECT_EQ(api.contentType(), "application/json");
}

TEST(UploadModeTest, AnyOtherStatusIsAnErrorWithTheAnswersText) {
  RecordingApi api;
  api.AnswerWith(400, "value type is not float64 or string");
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), kBody, out), 1);
  EXPECT_EQ(out.str(), "error: value type is not float64 or string\n");
}

TEST(UploadModeTest, ShortDataIsRefusedWithoutAnyRequest) {
  RecordingApi api;
  // Lengths 0, 2 and 31 all fall short of 32. The refused text is echoed, so empty data leaves
  // "invalid input " with its trailing blank.
  for (const std::string& data : {std::string(), std::string("{}"), std::string(31, 'x')}) {
    std::ostringstream out;
    EXPECT_EQ(Update(api.Config(), data, out), 1);
    EXPECT_EQ(out.str(), "invalid input " + data + "\n");
  }
  EXPECT_EQ(api.requests(), 0);
  // 32 bytes are enough to be sent.
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), std::string(32, 'x'), out), 0);
  EXPECT_EQ(api.requests(), 1);
}

TEST(UploadModeTest, ARefusedConnectionIsAnError) {
  config::GlobalConfig cfg;
  {
    RecordingApi gone;
    cfg = gone.Config();
  }  // nothing listens on its port any more
  std::ostringstream out;
  EXPECT_EQ(Update(cfg, kBody, out), 1);
  // Only the start of the message is compared, because the reason after it depends on the failed
  // connection. With position 0, rfind matches nowhere but at the beginning.
  const std::string prefix =
      "error: Post \"http://127.0.0.1:" + std::to_string(cfg.Http().listen_port) + "/api/update\": ";
  EXPECT_EQ(out.str().rfind(prefix, 0), 0u) << out.str();
}


// A stand-in that takes the request and answers `answer` as it is (nothing:
// closes without answering).
class RawApi {
 public:
  explicit RawApi(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      std::string got;
      // The request may arrive in several pieces, so they are collected until the body is seen.
      // Closing a socket with unread data can reset the connection, and the client might then miss
      // the answer.
      while (got.find(kBody) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  // The thread waits in accept, so every RawApi needs one client to connect before it is
  // destroyed. The listener closes only after the join, as members go after this body has run.
  ~RawApi() { thread_.join(); }
  config::GlobalConfig Config() const {
    config::GlobalConfig cfg;
    cfg.http = config::HttpSection{};
    cfg.http->listen_port = listener_.port();
    return cfg;
  }

 private:
  struct Listener {
    Listener() {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back
      // for Config().
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd_, 1);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }
    int fd_ = -1;
    int port_ = 0;
  };
  Listener listener_;
  std::string answer_;
  std::thread thread_;
};

TEST(UploadModeTest, AnAnswerThatIsNotHttpIsAnError) {
  struct Case {
    const char* name;
    std::string answer;
    std::string reason;
  };
  // The last row has a valid status line but no blank line to end the head, so it counts as
  // malformed and only its first line is quoted.
  const Case cases[] = {
      {"closed without an answer", "", "EOF"},
      {"not HTTP", "hello\r\n\r\n", "malformed HTTP response \"hello\""},
      {"a head without its end", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", "malformed HTTP response \"HTTP/1.1 200 OK\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawApi api(c.answer);
    const config::GlobalConfig cfg = api.Config();
    std::ostringstream out;
    EXPECT_EQ(Update(cfg, kBody, out), 1);
    EXPECT_EQ(out.str(), "error: Post \"http://127.0.0.1:" + std::to_string(cfg.Http().listen_port) +
                             "/api/update\": " + c.reason + "\n");
  }
  // A whole answer is read by its length, whatever follows.
  RawApi api("HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnopeEXTRA");
  // Content-Length 4 takes "nope" and leaves "EXTRA" out of the message.
  std::ostringstream out;
  EXPECT_EQ(Update(api.Config(), kBody, out), 1);
  EXPECT_EQ(out.str(), "error: nope\n");
}

}  // namespace
}  // namespace agent::http
