#pragma once

// The local API's listeners: one on the agent's address and one on loopback,
// both at "http.listen_port" with the same routes (one listener when the
// agent's address is the loopback one), and the mini-host relay beside them.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/deps.h"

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

  // Stops the listeners; Run returns. Used where the process does not end.
  void Stop();

 private:
  struct Listener;

  HttpDeps deps_;
  std::unique_ptr<Routes> routes_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;  // guarded by mu_
};

// The API task of the agent: an HttpService run until the process ends.
void StartHttp(HttpDeps deps);

}  // namespace agent::http
