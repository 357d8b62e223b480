#pragma once

// What the push, relay and upload-mode tests share: fake transfer and
// heartbeat servers on loopback, the clients the handlers call, and the
// local API's server run on its own thread.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "grpc/fake_server.h"
#include "grpc/grpc_cache.h"
#include "grpc/grpc_test_env.h"
#include "grpc/heartbeat_calls.h"
#include "grpc/transfer.h"
#include "http/http_server.h"
#include "http/router.h"
#include "http/server_setup.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "support/log_reader.h"

namespace agent::testing {

inline constexpr char kAgentIp[] = "10.1.2.3";
inline constexpr char kAgentToken[] = "Zq7Tok3nXy";

// The agent's side of the calls: the primary transfer server at
// "transfer.addr", the gray one and the heartbeat server through the name
// service.
class PushEnv {
 public:
  PushEnv() {
    SetConfig(config, kAgentIp, transferServer.addr(), kAgentToken);
    discovery.Set("transfergray", {grayServer.addr()});
    discovery.Set("heartbeatns", {transferServer.addr()});
  }

  // Edits the published configuration.
  void Configure(const std::function<void(config::GlobalConfig&)>& edit) { config.Update(edit); }
  void EnableGray() {
    Configure([](config::GlobalConfig& cfg) { cfg.transfer->gray = "transfergray"; });
  }

  LogReader logs;
  config::Source config;
  FakeDiscovery discovery;
  FakeServer transferServer;  // also the heartbeat server
  FakeServer grayServer;
  metrics::Stats stats;
  metrics::Gauges gauges;
  grpc::GrpcCache transferPool{config, discovery.Lookups()};
  grpc::GrpcCache hbsPool{config, discovery.Lookups()};
  grpc::TransferClient transfer{config, transferPool, discovery.Lookups(), stats, gauges};
  grpc::HeartbeatClient heartbeat{{.pool = hbsPool, .config = config, .stats = stats, .gauges = gauges}};
};

// The answers of a fake transfer server: accepting every value, or failing.
inline ::grpc::Status Accept(const orvane3::TransferRequest& req, orvane3::TransferResponse* rsp) {
  rsp->set_total(req.metricvalues_size());
  rsp->set_sessionid(req.sessionid());
  return ::grpc::Status::OK;
}
inline ::grpc::Status Refuse(const orvane3::TransferRequest&, orvane3::TransferResponse*) {
  return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "transfer down");
}

// A plain TCP connection to 127.0.0.1:`port`, for tests that write requests
// by hand; -1 when it cannot connect.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The routes `routes` adds, served with `options` on a free loopback port on
// a thread of their own until the object goes.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(http::Router&)>& routes,
                          http::ServerOptions options = {.maxBodyBytes = std::size_t{1} << 20, .oversize = {}}) {
    auto router = std::make_shared<http::Router>();
    routes(*router);
    Result<int> port = server_.Listen("127.0.0.1", 0, std::move(router), std::move(options));
    port_ = port.ok() ? port.value() : 0;
    // The socket listens from the bind on; requests wait for the loop.
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~LoopbackServer() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  http::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace agent::testing
