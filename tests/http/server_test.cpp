// The listeners: both addresses serve the same routes, one listener when the
// agent's address is loopback, nothing when disabled, the fatal line when a
// listener cannot bind or stops.

#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.h"

namespace agent::http {
namespace {

using testing::ApiParts;
using testing::FreePort;

config::GlobalConfig httpRecord(const std::string& ip, int port, bool enabled) {
  config::GlobalConfig record;
  record.ip = ip;
  record.http.emplace();
  record.http->enabled = enabled;
  record.http->listen_port = port;
  return record;
}

// An HttpService run on a thread of its own.
class RunningService {
 public:
  explicit RunningService(const HttpDeps& deps) : service_(deps) {
    thread_ = std::thread([this] {
      service_.Run();
      done_ = true;
    });
  }
  ~RunningService() {
    service_.Stop();
    thread_.join();
  }
  bool done() const { return done_; }

 private:
  HttpService service_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whether `ip`:`port` answers "/api/version", retried while the listener
// starts.
bool answers(const std::string& ip, int port) {
  for (int i = 0; i < 100; ++i) {
    httplib::Client client(ip, port);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto res = client.Get("/api/version"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(HttpService, DisabledNothingListensAndTheRelayDoesNotStart) {
  const int port = FreePort();
  ApiParts parts(httpRecord("127.0.0.2", port, false));
  HttpDeps deps = parts.Deps();
  bool relayRan = false;
  deps.runRelay = [&](const std::function<void(httplib::Server&)>&) { relayRan = true; };
  HttpService service(deps);
  service.Run();  // returns at once
  EXPECT_FALSE(relayRan);
  EXPECT_TRUE(parts.fatalLines.empty());
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(client.Get("/api/version"));
}

TEST(HttpService, BothListenersServeTheSameRoutesAndTheRelayStarts) {
  const int port = FreePort();
  ApiParts parts(httpRecord("127.0.0.2", port, true));
  HttpDeps deps = parts.Deps();
  std::atomic<bool> relayRan{false};
  deps.runRelay = [&](const std::function<void(httplib::Server&)>&) { relayRan = true; };
  std::atomic<int> pushRegistered{0};
  deps.registerPush = [&](httplib::Server& server) {
    ++pushRegistered;
    server.Post("/api/update",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("pushed", "text/plain"); });
  };
  {
    RunningService running(deps);
    EXPECT_TRUE(answers("127.0.0.2", port));
    EXPECT_TRUE(answers("127.0.0.1", port));
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      auto pushed = httplib::Client(ip, port).Post("/api/update", "x", "text/plain");
      ASSERT_TRUE(pushed) << ip;
      EXPECT_EQ(pushed->body, "pushed") << ip;
    }
    EXPECT_TRUE(parts.fatalLines.empty());
  }
  EXPECT_TRUE(relayRan);
  EXPECT_EQ(pushRegistered, 2);
  // Stopping the listeners is the end of a listener: the fatal line, once.
  ASSERT_EQ(parts.fatalLines.size(), 1u);
  EXPECT_EQ(parts.fatalLines[0].rfind("[ERROR][http][StartHttp] ", 0), 0u) << parts.fatalLines[0];
}

TEST(HttpService, WithTheLoopbackAddressAsTheAgentsOneListenerServes) {
  const int port = FreePort();
  ApiParts parts(httpRecord("127.0.0.1", port, true));
  RunningService running(parts.Deps());
  EXPECT_TRUE(answers("127.0.0.1", port));
  EXPECT_TRUE(parts.fatalLines.empty());
  EXPECT_FALSE(running.done());
}

TEST(HttpService, APortInUseGivesTheFatalLine) {
  ApiParts holder(httpRecord("127.0.0.1", FreePort(), true));
  const int port = holder.config.Get()->Http().listen_port;
  RunningService first(holder.Deps());
  ASSERT_TRUE(answers("127.0.0.1", port));

  // The host address taken, and the loopback one taken behind a free host one.
  for (const char* ip : {"127.0.0.1", "127.0.0.3"}) {
    ApiParts parts(httpRecord(ip, port, true));
    HttpService service(parts.Deps());
    service.Run();
    ASSERT_EQ(parts.fatalLines.size(), 1u) << ip;
    EXPECT_EQ(parts.fatalLines[0], "[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port) +
                                       ": bind: Address already in use")
        << ip;
  }
}

TEST(HttpService, AnAddressNotOfThisHostGivesTheFatalLine) {
  ApiParts parts(httpRecord("192.0.2.1", FreePort(), true));
  HttpService service(parts.Deps());
  service.Run();
  ASSERT_EQ(parts.fatalLines.size(), 1u);
  EXPECT_EQ(parts.fatalLines[0].rfind("[ERROR][http][StartHttp] listen tcp 192.0.2.1:", 0), 0u) << parts.fatalLines[0];
}

}  // namespace
}  // namespace agent::http
