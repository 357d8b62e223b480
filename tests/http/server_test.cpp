// The listeners: both addresses serve the same routes at one port, the
// configured one or with port 0 the system's choice, one listener when the
// agent's address is loopback, nothing when disabled, the fatal line when a
// listener cannot bind or stops.

#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "api_fixture.h"
#include "support/held_port.h"
#include "support/port_pick.h"

namespace agent::http {
namespace {

using agent::testing::HeldPort;
using agent::testing::PortOutsideEphemeralRange;
using agent::testing::TellsAddressInUse;
using testing::ApiParts;

// Picks of a fixed port before a test gives up finding one nobody holds.
constexpr int kPortPicks = 20;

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
  // The port the listeners are bound to, once they are; 0 when they are not.
  int port() { return service_.WaitListening(); }
  bool done() const { return done_; }

 private:
  HttpService service_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whether `ip`:`port` answers "/api/version". A bound listener takes the
// connection at once and answers once its loop runs.
bool answers(const std::string& ip, int port) {
  httplib::Client client(ip, port);
  client.set_read_timeout(std::chrono::seconds(60));
  auto res = client.Get("/api/version");
  return res && res->status == 200;
}

bool onlyAddressInUse(const std::vector<std::string>& fatalLines) {
  return fatalLines.size() == 1 && TellsAddressInUse(fatalLines[0]);
}

TEST(HttpService, DisabledNothingListensAndTheRelayDoesNotStart) {
  // Held here: a bind of it would fail, and nothing answers on it.
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  ApiParts parts(httpRecord("127.0.0.2", held.port(), false));
  HttpDeps deps = parts.Deps();
  bool relayRan = false;
  deps.runRelay = [&](HttpServer&, int, const std::function<void(Router&)>&) { relayRan = true; };
  HttpService service(deps);
  service.Run();  // returns at once
  EXPECT_EQ(service.WaitListening(), 0);
  EXPECT_FALSE(relayRan);
  EXPECT_TRUE(parts.fatalLines.empty());
  httplib::Client client("127.0.0.1", held.port());
  EXPECT_FALSE(client.Get("/api/version"));
}

TEST(HttpService, BothListenersServeTheSameRoutesAtOnePortAndTheRelayStartsThere) {
  for (const bool anyPort : {true, false}) {
    SCOPED_TRACE(anyPort ? "listen_port 0" : "a fixed listen_port");
    for (int pick = 1; pick <= kPortPicks; ++pick) {
      const int configured = anyPort ? 0 : PortOutsideEphemeralRange();
      ApiParts parts(httpRecord("127.0.0.2", configured, true));
      HttpDeps deps = parts.Deps();
      auto relayStarted = std::make_shared<std::promise<int>>();
      std::future<int> relayPort = relayStarted->get_future();
      deps.runRelay = [relayStarted](HttpServer&, int port, const std::function<void(Router&)>&) {
        relayStarted->set_value(port);
      };
      deps.registerPush = [](Router& router) {
        router.Post("/api/update", [](const Request&, Response& res) { res.set_content("pushed", "text/plain"); });
      };
      auto running = std::make_unique<RunningService>(deps);
      const int port = running->port();
      if (port == 0 && !anyPort && onlyAddressInUse(parts.fatalLines) && pick < kPortPicks) {
        continue;  // another program listens there: another pick
      }
      ASSERT_GT(port, 0) << ::testing::PrintToString(parts.fatalLines);
      if (!anyPort) EXPECT_EQ(port, configured);
      EXPECT_TRUE(answers("127.0.0.2", port));
      EXPECT_TRUE(answers("127.0.0.1", port));
      for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        auto pushed = httplib::Client(ip, port).Post("/api/update", "x", "text/plain");
        ASSERT_TRUE(pushed) << ip;
        EXPECT_EQ(pushed->body, "pushed") << ip;
      }
      EXPECT_TRUE(parts.fatalLines.empty());
      ASSERT_EQ(relayPort.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_EQ(relayPort.get(), port);
      running.reset();
      // Stopping the listeners is the end of a listener: the fatal line, once.
      ASSERT_EQ(parts.fatalLines.size(), 1u);
      EXPECT_EQ(parts.fatalLines[0].rfind("[ERROR][http][StartHttp] ", 0), 0u) << parts.fatalLines[0];
      break;
    }
  }
}

TEST(HttpService, WithTheLoopbackAddressAsTheAgentsOneListenerServes) {
  ApiParts parts(httpRecord("127.0.0.1", 0, true));
  RunningService running(parts.Deps());
  const int port = running.port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(answers("127.0.0.1", port));
  EXPECT_TRUE(parts.fatalLines.empty());
  EXPECT_FALSE(running.done());
}

TEST(HttpService, AStopAtTheStartEndsRun) {
  // However far Run got (not started, binding, serving), Stop ends it: a stop
  // of a listener whose loop has not started yet would be lost.
  for (int round = 0; round < 20; ++round) {
    ApiParts parts(httpRecord("127.0.0.2", 0, true));
    { RunningService running(parts.Deps()); }
  }
}

TEST(HttpService, APortInUseGivesTheFatalLine) {
  ApiParts holder(httpRecord("127.0.0.1", 0, true));
  RunningService first(holder.Deps());
  const int port = first.port();
  ASSERT_GT(port, 0);

  // The host address taken, and the loopback one taken behind a free host
  // one; with a fixed port the agent does not look for another.
  for (const char* ip : {"127.0.0.1", "127.0.0.3"}) {
    ApiParts parts(httpRecord(ip, port, true));
    HttpService service(parts.Deps());
    service.Run();
    EXPECT_EQ(service.WaitListening(), 0) << ip;
    ASSERT_EQ(parts.fatalLines.size(), 1u) << ip;
    EXPECT_EQ(parts.fatalLines[0], "[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port) +
                                       ": bind: Address already in use")
        << ip;
  }
}

TEST(HttpService, AnAddressNotOfThisHostGivesTheFatalLine) {
  for (const int port : {0, PortOutsideEphemeralRange()}) {
    ApiParts parts(httpRecord("192.0.2.1", port, true));
    HttpService service(parts.Deps());
    service.Run();
    EXPECT_EQ(service.WaitListening(), 0);
    ASSERT_EQ(parts.fatalLines.size(), 1u);
    const std::string prefix = "[ERROR][http][StartHttp] listen tcp 192.0.2.1:" + std::to_string(port) + ": bind: ";
    EXPECT_EQ(parts.fatalLines[0].rfind(prefix, 0), 0u) << parts.fatalLines[0];
  }
}

}  // namespace
}  // namespace agent::http
