#pragma once

// The local API's listeners: one on the agent's address and one on loopback,
// both at "http.listen_port" with the same routes (one listener when the
// agent's address is the loopback one), and the mini-host relay beside them.
// A "listen_port" of 0 lets the system choose a free port for the first
// listener; the others, relay included, then take the same port. One
// HttpServer serves them all on the thread that runs Run.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/deps.h"

namespace agent::config {
struct GlobalConfig;
}  // namespace agent::config

namespace agent::http {

class HttpServer;
class Router;
class Routes;

class HttpService {
 public:
  explicit HttpService(HttpDeps deps);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // With "http.enabled" false returns at once: nothing listens and the relay
  // does not start. Otherwise binds the listeners, starts the relay and
  // serves until a listener stops or cannot bind; then hands
  // "[ERROR][http][StartHttp] <error>" to the deps' fatal and returns.
  void Run();

  // Waits until Run has bound its listeners (they accept connections from
  // then on) and returns their port: the configured one, or the one the
  // system chose for "listen_port" 0. Returns 0 when Run ended without
  // listening: disabled, a bind that failed, or a Stop first.
  int WaitListening();

  // Stops the listeners and waits until Run has returned. Used where the
  // process does not end, while Run runs or is about to on another thread.
  void Stop();

 private:
  struct Bound {
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::vector<std::string> addrs;  // "ip:port", in the order of the ips
  };

  // Binds one listener per address, all at one port, on a new server. Fails
  // with the "listen tcp ..." text of the first bind that failed.
  Result<Bound> bindAll(const config::GlobalConfig& cfg, const std::vector<std::string>& ips);
  // Records the outcome WaitListening reports.
  void settle(int port);

  HttpDeps deps_;
  std::unique_ptr<Routes> routes_;
  std::shared_ptr<Router> router_;
  std::mutex mu_;
  std::condition_variable changed_;
  HttpServer* server_ = nullptr;                      // guarded by mu_
  bool settled_ = false;                              // guarded by mu_
  int port_ = 0;                                      // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  bool ended_ = false;                                // guarded by mu_
};

// The API task of the agent: an HttpService run until the process ends.
void StartHttp(HttpDeps deps);

}  // namespace agent::http
