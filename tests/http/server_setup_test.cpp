/*
 * Runs a server on loopback and checks how it answers throwing handlers, bodies over the bound and
 * kept-alive connections, then checks settings derived from the configuration. PreparedServer
 * registers its routes, binds, and only then starts the serving thread, so a client can be made
 * once the constructor returns; its destructor stops the loop and joins. The settings test needs
 * no server and calls MaxBodyBytes and RelayIp directly.
 */
#include "http/server_setup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "config/global_config.h"
#include "http/http_server.h"
#include "http/router.h"

namespace agent::http {
namespace {

// A server on a free loopback port, served on its own thread.
class PreparedServer {
 public:
  explicit PreparedServer(ServerOptions options) {
    auto router = std::make_shared<Router>();
    router->Get("/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
    router->Get("/ok", [](const Request&, Response& res) { res.set_content("fine", "text/plain"); });
    auto echo = [](const Request& req, Response& res) { res.set_content(req.body, "text/plain"); };
    router->Get("/peer",
                [](const Request& req, Response& res) { res.set_content(std::to_string(req.remote_port), "text/plain"); });
    router->Post("/limited", echo);
    router->Post("/plain", echo);
    // Port 0 leaves the choice to the system, and the returned number is the one Client() connects
    // to.
    port_ = server_.Listen("127.0.0.1", 0, std::move(router), std::move(options)).value();
    // The socket listens from the bind on, so requests queue until the loop runs.
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~PreparedServer() {
    // Stop has to come first: join waits for Run to return, and destroying a thread still joinable
    // would terminate the program.
    server_.Stop();
    thread_.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PrepareServer, AHandlerFailureIsAnswered500WithAnEmptyBodyAndServingGoesOn) {
  PreparedServer server(ServerOptions{1024, {}});
  httplib::Client client = server.Client();
  auto failed = client.Get("/boom");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  auto next = client.Get("/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "fine");
}

TEST(PrepareServer, ABodyOverTheBoundGetsItsRoutesAnswerOrThe413) {
  ServerOptions options{16, {}};
  // Keyed by route path: /limited answers 400 itself, /plain has no entry and gets the 413. With a
  // bound of 16 bytes, the 65536-byte body exceeds it and the 6-byte "within" does not.
  options.oversize["/limited"] = [](const Request&, Response& res) {
    res.status = 400;
    res.set_content("too large", "text/plain");
  };
  PreparedServer server(std::move(options));
  httplib::Client client = server.Client();
  const std::string large(64 * 1024, 'x');

  auto limited = client.Post("/limited", large, "text/plain");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 400);
  EXPECT_EQ(limited->body, "too large");

  auto plain = client.Post("/plain", large, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 413);

  auto small = client.Post("/limited", "within", "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "within");
}

// A client that keeps its connection alive pushes over that one connection,
// not over a new one (and a new server thread) every few requests.
TEST(PrepareServer, AKeptAliveConnectionCarriesManyRequests) {
  PreparedServer server(ServerOptions{1024, {}});
  httplib::Client client = server.Client();
  client.set_keep_alive(true);
  auto first = client.Get("/peer");
  ASSERT_TRUE(first);
  for (int i = 0; i < 50; ++i) {
    auto next = client.Get("/peer");
    ASSERT_TRUE(next);
    // An equal peer port means the same connection. The first request precedes the loop, so i = 0
    // is request 2.
    ASSERT_EQ(next->body, first->body) << "a new connection at request " << i + 2;
  }
}

TEST(ServerSettings, DefaultsApplyWhereUnsetAndTheBodyBoundSaturates) {
  config::GlobalConfig cfg;
  EXPECT_EQ(MaxBodyBytes(cfg), std::size_t{32} << 20);
  EXPECT_EQ(RelayIp(cfg), "192.168.101.1");
  cfg.http = config::HttpSection{};
  // A negative bound counts as unset and gives the default, 33554432 bytes.
  cfg.http->max_body_mb = -5;
  EXPECT_EQ(MaxBodyBytes(cfg), std::size_t{32} << 20);
  cfg.http->max_body_mb = 2;
  cfg.http->relay_ip = "127.0.0.9";
  EXPECT_EQ(MaxBodyBytes(cfg), std::size_t{2} << 20);
  EXPECT_EQ(RelayIp(cfg), "127.0.0.9");
  // Converting this many MiB to bytes would overflow, so the result is capped at 2^40.
  cfg.http->max_body_mb = INT64_MAX;
  EXPECT_EQ(MaxBodyBytes(cfg), std::size_t{1} << 40);
}

}  // namespace
}  // namespace agent::http
