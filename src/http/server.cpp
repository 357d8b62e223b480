#include "http/server.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/config.h"
#include "http/routes.h"
#include "http/server_setup.h"
#include "log/log.h"

namespace agent::http {

struct HttpService::Listener {
  // The library closes the socket at the end of serving only: a listener
  // given up before it served closes it here.
  ~Listener() {
    if (!served && socket != INVALID_SOCKET) ::close(socket);
  }

  std::string addr;  // "ip:port"
  int port = 0;
  httplib::Server server;
  socket_t socket = INVALID_SOCKET;
  bool served = false;
};

namespace {

constexpr char kFatalPrefix[] = "[ERROR][http][StartHttp] ";
// With "listen_port" 0, how often the listeners are bound anew when the port
// the system gave the first one is already held on a later address.
constexpr int kAnyPortTries = 10;

}  // namespace

HttpService::HttpService(HttpDeps deps) : deps_(std::move(deps)), routes_(std::make_unique<Routes>(deps_)) {}

HttpService::~HttpService() = default;

void HttpService::stopListeners() {
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    l->server.stop();
  }
}

void HttpService::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // A listener's stop() does nothing until its loop runs, and Run may be
  // about to start the loops: stop again until Run has returned.
  while (!ended_) {
    for (const auto& l : listeners_) {
      l->server.stop();
    }
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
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

Result<std::vector<std::shared_ptr<HttpService::Listener>>> HttpService::bindAll(const config::GlobalConfig& cfg,
                                                                                 const std::vector<std::string>& ips) {
  const int configured = static_cast<int>(cfg.Http().listen_port);
  for (int attempt = 1;; ++attempt) {
    std::vector<std::shared_ptr<Listener>> listeners;
    int port = configured;
    std::string failure;
    bool again = false;
    for (const std::string& ip : ips) {
      auto l = std::make_shared<Listener>();
      PrepareServer(l->server, ServerOptions{.maxBodyBytes = MaxBodyBytes(cfg), .oversize = deps_.oversize});
      routes_->Register(l->server);
      errno = 0;
      const int bound = BindListener(l->server, ip, port, &l->socket);
      if (bound < 0) {
        const int error = errno;
        failure = "listen tcp " + ip + ":" + std::to_string(port) +
                  ": bind: " + (error != 0 ? std::strerror(error) : "cannot bind");
        // The port was free on the first address only: another one is
        // likely free on every address.
        again = configured == 0 && !listeners.empty() && error == EADDRINUSE && attempt < kAnyPortTries;
        break;
      }
      port = bound;
      l->port = bound;
      l->addr = ip + ":" + std::to_string(bound);
      listeners.push_back(std::move(l));
    }
    if (failure.empty()) return listeners;
    if (!again) return Error{failure};
  }
}

void HttpService::Run() {
  // However Run returns, WaitListening and Stop stop waiting.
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
  const std::vector<std::shared_ptr<Listener>>& listeners = bound.value();
  const int port = listeners.front()->port;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    listeners_ = listeners;
    for (const auto& l : listeners) {
      l->served = true;
    }
  }
  std::string listening = "[";
  for (const auto& l : listeners) {
    listening += (listening.size() > 1 ? " " : "") + l->addr;
  }
  PLOG("[INFO][http][StartHttp] http listening", listening + "]");
  settle(port);

  // Whichever listener stops first ends the agent.
  std::once_flag stopped;
  auto serve = [&](Listener& l) {
    l.server.listen_after_bind();
    std::call_once(stopped, [&] { deps_.fatal(kFatalPrefix + ("listen tcp " + l.addr + ": server stopped")); });
  };
  // The host listener on a task of its own, the loopback one (last) here.
  std::vector<std::thread> others;
  for (size_t i = 0; i + 1 < listeners.size(); ++i) {
    others.emplace_back([&serve, l = listeners[i]] { serve(*l); });
  }
  if (deps_.runRelay) {
    std::thread(deps_.runRelay, port, [routes = routes_.get()](httplib::Server& server) {
      routes->RegisterPprof(server);
    }).detach();
  }
  serve(*listeners.back());
  stopListeners();
  for (auto& t : others) {
    t.join();
  }
}

void StartHttp(HttpDeps deps) {
  HttpService service(std::move(deps));
  service.Run();
}

}  // namespace agent::http
