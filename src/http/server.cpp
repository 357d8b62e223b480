#include "http/server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "http/routes.h"
#include "http/server_setup.h"
#include "log/log.h"

namespace agent::http {

struct HttpService::Listener {
  std::string addr;  // "ip:port"
  httplib::Server server;
};

namespace {

constexpr char kFatalPrefix[] = "[ERROR][http][StartHttp] ";

}  // namespace

HttpService::HttpService(HttpDeps deps) : deps_(std::move(deps)), routes_(std::make_unique<Routes>(deps_)) {}

HttpService::~HttpService() = default;

void HttpService::Stop() {
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    l->server.stop();
  }
}

void HttpService::Run() {
  auto cfg = deps_.config.Get();
  const auto& http = cfg->Http();
  if (!http.enabled) {
    return;
  }
  const std::string port = std::to_string(http.listen_port);
  std::vector<std::pair<std::string, std::string>> addrs{{cfg->ip, cfg->ip + ":" + port}};
  // The same address twice would make the second bind fail.
  if (cfg->ip != "127.0.0.1") {
    addrs.emplace_back("127.0.0.1", "127.0.0.1:" + port);
  }
  std::vector<std::shared_ptr<Listener>> listeners;
  for (const auto& [ip, addr] : addrs) {
    auto l = std::make_shared<Listener>();
    l->addr = addr;
    PrepareServer(l->server, ServerOptions{.maxBodyBytes = MaxBodyBytes(*cfg), .oversize = deps_.oversize});
    routes_->Register(l->server);
    errno = 0;
    if (BindListener(l->server, ip, static_cast<int>(http.listen_port)) < 0) {
      const int error = errno;
      deps_.fatal(kFatalPrefix + ("listen tcp " + addr + ": bind: ") +
                  (error != 0 ? std::strerror(error) : "cannot bind"));
      return;
    }
    listeners.push_back(std::move(l));
  }
  {
    std::lock_guard lock(mu_);
    listeners_ = listeners;
  }
  std::string listening = "[";
  for (const auto& l : listeners) {
    listening += (listening.size() > 1 ? " " : "") + l->addr;
  }
  PLOG("[INFO][http][StartHttp] http listening", listening + "]");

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
    std::thread(deps_.runRelay, [routes = routes_.get()](httplib::Server& server) {
      routes->RegisterPprof(server);
    }).detach();
  }
  serve(*listeners.back());
  Stop();
  for (auto& t : others) {
    t.join();
  }
}

void StartHttp(HttpDeps deps) {
  HttpService service(std::move(deps));
  service.Run();
}

}  // namespace agent::http
