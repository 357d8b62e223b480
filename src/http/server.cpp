#include "http/server.h"

#include <cerrno>
#include <utility>

#include "config/config.h"
#include "http/http_server.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/server_setup.h"
#include "log/log.h"

namespace agent::http {

namespace {

constexpr char kFatalPrefix[] = "[ERROR][http][StartHttp] ";
// With "listen_port" 0, how often the listeners are bound anew when the port
// the system gave the first one is already held on a later address.
constexpr int kAnyPortTries = 10;

}  // namespace

HttpService::HttpService(HttpDeps deps)
    : deps_(std::move(deps)), routes_(std::make_unique<Routes>(deps_)), router_(std::make_shared<Router>()) {
  routes_->Register(*router_);
}

HttpService::~HttpService() = default;

void HttpService::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (server_ != nullptr) server_->Stop();
  changed_.wait(lock, [this] { return ended_; });
}

int HttpService::WaitListening() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return settled_; });
  return port_;
}

void HttpService::settle(int port) {
  std::lock_guard lock(mu_);
  port_ = port;
  settled_ = true;
  changed_.notify_all();
}

Result<HttpService::Bound> HttpService::bindAll(const config::GlobalConfig& cfg, const std::vector<std::string>& ips) {
  const int configured = static_cast<int>(cfg.Http().listen_port);
  for (int attempt = 1;; ++attempt) {
    Bound bound{.server = std::make_unique<HttpServer>(), .port = configured, .addrs = {}};
    std::string failure;
    bool again = false;
    for (const std::string& ip : ips) {
      int error = 0;
      Result<int> port = bound.server->Listen(
          ip, bound.port, router_, ServerOptions{.maxBodyBytes = MaxBodyBytes(cfg), .oversize = deps_.oversize}, {},
          &error);
      if (!port.ok()) {
        failure = "listen tcp " + ip + ":" + std::to_string(bound.port) + ": bind: " + port.error().message;
        // The port was free on the first address only: another one is
        // likely free on every address.
        again = configured == 0 && !bound.addrs.empty() && error == EADDRINUSE && attempt < kAnyPortTries;
        break;
      }
      bound.port = port.value();
      bound.addrs.push_back(ip + ":" + std::to_string(bound.port));
    }
    if (failure.empty()) return bound;
    if (!again) return Error{failure};
  }
}

void HttpService::Run() {
  // However Run returns, WaitListening and Stop stop waiting; declared first,
  // so that the server, and the handlers it waits for, end before.
  struct Ended {
    HttpService& service;
    ~Ended() {
      std::lock_guard lock(service.mu_);
      service.settled_ = true;
      service.ended_ = true;
      service.changed_.notify_all();
    }
  } ended{*this};

  auto cfg = deps_.config.Get();
  if (!cfg->Http().enabled) {
    return;
  }
  std::vector<std::string> ips{cfg->ip};
  // The same address twice would make the second bind fail.
  if (cfg->ip != "127.0.0.1") {
    ips.emplace_back("127.0.0.1");
  }
  auto bound = bindAll(*cfg, ips);
  if (!bound.ok()) {
    deps_.fatal(kFatalPrefix + bound.error().message);
    return;
  }
  HttpServer& server = *bound.value().server;
  const int port = bound.value().port;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    server_ = &server;
  }
  std::string listening = "[";
  for (const std::string& addr : bound.value().addrs) {
    listening += (listening.size() > 1 ? " " : "") + addr;
  }
  PLOG("[INFO][http][StartHttp] http listening", listening + "]");
  settle(port);

  if (deps_.runRelay) {
    deps_.runRelay(server, port, [routes = routes_.get()](Router& router) { routes->RegisterPprof(router); });
  }
  Status served = server.Run();
  {
    std::lock_guard lock(mu_);
    server_ = nullptr;
  }
  // The listeners end only with the process: whatever ended them ends it.
  deps_.fatal(kFatalPrefix + (served.ok() ? "listen tcp " + bound.value().addrs.back() + ": server stopped"
                                          : served.error().message));
}

void StartHttp(HttpDeps deps) {
  HttpService service(std::move(deps));
  service.Run();
}

}  // namespace agent::http
