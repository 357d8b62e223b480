#pragma once

// The local API's listeners: one on the agent's address and one on loopback,
// both at "http.listen_port" with the same routes (one listener when the
// agent's address is the loopback one), and the mini-host relay beside them.
// A "listen_port" of 0 lets the system choose a free port for the first
// listener; the others, relay included, then take the same port.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "http/deps.h"

namespace agent::config {
struct GlobalConfig;
}  // namespace agent::config

namespace agent::http {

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
  struct Listener;

  // Binds one listener per address, all at one port. Fails with the
  // "listen tcp ..." text of the first bind that failed.
  Result<std::vector<std::shared_ptr<Listener>>> bindAll(const config::GlobalConfig& cfg,
                                                         const std::vector<std::string>& ips);
  // Records the outcome WaitListening reports.
  void settle(int port);
  void stopListeners();

  HttpDeps deps_;
  std::unique_ptr<Routes> routes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Listener>> listeners_;  // guarded by mu_
  bool settled_ = false;                              // guarded by mu_
  int port_ = 0;                                      // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  bool ended_ = false;                                // guarded by mu_
};

// The API task of the agent: an HttpService run until the process ends.
void StartHttp(HttpDeps deps);

}  // namespace agent::http
