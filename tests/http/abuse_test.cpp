// The local API under bad input and load: clients that hold connections without
// finishing a request, many pushes at once, bodies at and past the bound, and
// JSON nested deeper than any decoder's stack.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/push.h"
#include "http/server_setup.h"
#include "push_env.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::PushEnv;

constexpr std::size_t kBodyBound = std::size_t{1} << 20;

// A connection to 127.0.0.1:`port` that has sent `text` and nothing more.
int openConnection(int port, const std::string& text) {
  const int fd = testing::ConnectLoopback(port);
  if (fd >= 0 && !text.empty()) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

class AbuseTest : public ::testing::Test {
 protected:
  PushDeps deps() { return PushDeps{.config = &env_.config, .stats = &env_.stats, .transfer = &env_.transfer}; }

  PushEnv env_;
  LoopbackServer server_{[this](Router& r) {
                            RegisterPushRoutes(r, deps());
                            r.Get("/ping", [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
                          },
                          ServerOptions{kBodyBound, PushOversizeAnswers(deps())}};
};

TEST_F(AbuseTest, ClientsHoldingConnectionsDoNotKeepOthersWaiting) {
  // Silent connections and connections trickling a header line at a time,
  // more of each than a fixed pool of threads would have.
  std::vector<int> silent, trickling;
  for (int i = 0; i < 24; ++i) {
    silent.push_back(openConnection(server_.port(), ""));
    trickling.push_back(openConnection(server_.port(), "GET /ping HTTP/1.1\r\nHost: x\r\n"));
  }
  std::atomic<bool> holding{true};
  std::thread trickle([&] {
    while (holding) {
      for (int fd : trickling) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });

  httplib::Client client = server_.Client();
  // Generous for a busy host; held behind the others, the requests would
  // wait for as long as those are held.
  client.set_connection_timeout(30s);
  client.set_read_timeout(30s);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/ping");
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "pong");
  }

  holding = false;
  trickle.join();
  for (int fd : silent) ::close(fd);
  for (int fd : trickling) ::close(fd);
}

TEST_F(AbuseTest, ManyPushesAtOnceAreAllAnsweredAndAllArrive) {
  env_.transferServer.onUpdate = testing::Accept;
  constexpr int kClients = 16;
  constexpr int kPushesEach = 20;
  constexpr int kConnectRetries = 20;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client = server_.Client();
      for (int p = 0; p < kPushesEach; ++p) {
        std::string body = "[";
        for (int v = 0; v < 10; ++v) {
          body += (v ? "," : "") + std::string(R"({"Metric":"load.push","Endpoint":"h","Tags":"c=)") +
                  std::to_string(c) + ",p=" + std::to_string(p) + ",v=" + std::to_string(v) +
                  R"(","Value":1,"Timestamp":1700000000})";
        }
        auto res = client.Post("/api/update", body + "]", "application/json");
        // On a loaded host gRPC 1.51 now and then fails a new connection at
        // once: it reads connect(2)'s errno after other calls may have
        // overwritten it ("No such file or directory"; later gRPC saves the
        // errno first). Nothing was sent then, and a pusher pushes again.
        for (int again = 0; again < kConnectRetries && res && res->status == 400 &&
                            res->body.find("failed to connect to all addresses") != std::string::npos;
             ++again) {
          res = client.Post("/api/update", body + "]", "application/json");
        }
        if (res && res->status == 200 && res->body == "success") {
          ++succeeded;
        } else {
          ADD_FAILURE() << "push " << c << "/" << p << ": "
                        << (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error()));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(succeeded, kClients * kPushesEach);
  size_t values = 0;
  for (const auto& req : env_.transferServer.updates()) values += static_cast<size_t>(req.metricvalues_size());
  EXPECT_EQ(values, size_t{kClients} * kPushesEach * 10);
}

TEST_F(AbuseTest, BodiesAtTheBoundAreReadAndOneByteMoreIsRefused) {
  env_.transferServer.onUpdate = testing::Accept;
  const std::string record = R"([{"Metric":"a","Endpoint":"h","Value":1}])";
  const std::string atBound = record + std::string(kBodyBound - record.size(), ' ');
  auto res = server_.Client().Post("/api/update", atBound, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "success");

  res = server_.Client().Post("/api/update", atBound + " ", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "request body too large");
  EXPECT_EQ(env_.transferServer.updates().size(), 1u);
}

TEST_F(AbuseTest, DeeplyNestedAndOtherwiseHostileJsonIsRefusedAndServingGoesOn) {
  const std::string deep(200000, '[');
  const std::string deepObject = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a":)";
    return s;
  }();
  const struct {
    const char* name;
    std::string body;
  } bodies[] = {
      {"unclosed lists, deeper than any stack", deep},
      {"closed lists, deeper than any stack", deep + std::string(deep.size(), ']')},
      {"nested objects as a value", R"([{"Metric":"a","Endpoint":"h","Value":)" + deepObject},
      {"invalid UTF-8 in a string", "[{\"Metric\":\"\xff\xfe\",\"Endpoint\":\"h\",\"Value\":1}]"},
      {"a number with a huge exponent", R"([{"Metric":"a","Endpoint":"h","Value":1e999999999}])"},
      {"a NUL byte in the body", std::string("[{\"Metric\":\"a\0\",\"Endpoint\":\"h\",\"Value\":1}]", 40)},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    for (const char* path : {"/api/update", "/api/upload"}) {
      SCOPED_TRACE(path);
      auto res = server_.Client().Post(path, b.body, "application/json");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 400);
    }
  }
  auto res = server_.Client().Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  EXPECT_EQ(env_.transferServer.calls(), 0u);
}

}  // namespace
}  // namespace agent::http
