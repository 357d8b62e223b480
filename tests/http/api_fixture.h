#pragma once

// The local API's parts built for a test, and the routes served on a free
// loopback port on a thread of their own.

#include <httplib.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "grpc/grpc_cache.h"
#include "http/deps.h"
#include "http/http_server.h"
#include "http/loopback_gate.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/server_setup.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::http::testing {

// Everything the API reads, owned by the test.
struct ApiParts {
  // The agent log goes to the test program's temporary directory.
  explicit ApiParts(config::GlobalConfig record = {}) : config(std::move(record)) { agent::testing::LogToTempDir(); }

  HttpDeps Deps() {
    return HttpDeps{.config = config,
                    .stats = stats,
                    .gauges = gauges,
                    .transferPool = transferPool,
                    .hbsPool = hbsPool,
                    .cpu = cpu,
                    .disk = disk,
                    .clock = clock,
                    .initLog = [this](const config::LogSection& l) { initLogCalls.push_back(l); },
                    .delivery = {},
                    .registerPush = {},
                    .runRelay = {},
                    .fatal = [this](const std::string& line) { fatalLines.push_back(line); }};
  }

  config::Source config;
  metrics::Stats stats;
  metrics::Gauges gauges;
  std::shared_ptr<const grpc::Discovery> discovery = std::make_shared<const grpc::Discovery>();
  agent::testing::FakeClock clock;
  grpc::GrpcCache transferPool{config, discovery, clock};
  grpc::GrpcCache hbsPool{config, discovery, clock};
  funcs::CpuHistory cpu;
  funcs::DiskHistory disk;
  std::vector<config::LogSection> initLogCalls;
  std::vector<std::string> fatalLines;
};

// The routes of `deps` on 127.0.0.1 (or `ip`) at a free port.
class ServedRoutes {
 public:
  explicit ServedRoutes(const HttpDeps& deps, const std::string& ip = "127.0.0.1") : deps_(deps), routes_(deps_) {
    routes_.Register(*router_);
    Result<int> port = server_.Listen(ip, 0, router_, ServerOptions{.maxBodyBytes = 1 << 20, .oversize = {}});
    port_ = port.ok() ? port.value() : 0;
    ip_ = ip;
    // The socket listens from the bind on, so requests queue until the loop runs.
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~ServedRoutes() {
    server_.Stop();
    thread_.join();
  }
  httplib::Client Client() const { return httplib::Client(ip_, port_); }
  int port() const { return port_; }

 private:
  HttpDeps deps_;
  Routes routes_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  HttpServer server_;
  std::string ip_;
  int port_ = 0;
  std::thread thread_;
};

// An IPv4 address of this machine outside the loopback range, if it has one:
// listening there makes the test a caller from the network.
inline std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST];
    if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (!IsLoopbackPeer(host)) found = host;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace agent::http::testing
