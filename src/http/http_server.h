#pragma once

// The local API's HTTP/1.1 server: one event loop, run on the thread that
// calls Run, serves every listener and every connection; a connection costs
// a socket and a little memory, and an idle one wakes nothing. Its timers
// are deadlines only: for a request head, a body, an answer and the time
// between kept-alive requests (server_setup.h). Requests of one connection
// are answered one after the other, in order, pipelined ones included.
//
// Handlers run on the handler pool (handler_pool.h) unless their route is
// inline, and their answers go back to the loop, so a handler that waits (a push waiting for
// its transfer call, a CPU profile) holds only its own connection. A handler
// that throws is answered 500 with an empty body; the failure goes to
// standard error and serving goes on.
//
// Refused before any handler sees them: a body over the bound, whatever its
// framing (the route's oversize answer, 413 without one), a request whose
// Content-Length is repeated or conflicts, or that has Content-Length and
// Transfer-Encoding, or a Transfer-Encoding other than chunked (400), a head
// that cannot be parsed (400). A method and path without a route, HEAD
// included, is answered 404.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/handler_pool.h"
#include "http/router.h"
#include "http/server_setup.h"

namespace agent::http {

class HttpServer {
 public:
  explicit HttpServer(std::size_t maxHandlerThreads = kMaxHandlerThreads);
  // Waits for the handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Called with the error when a listener fails after it was bound.
  using Failure = std::function<void(const std::string& error)>;

  // Binds `host`:`port` (0: any free port) for this server alone (no other
  // socket may listen there, SO_REUSEPORT is not set) and listens with the
  // system's full queue; connections are taken from the first Run on.
  // Returns the port, or the system's text of the failed step, with its
  // error number in `errorNumber` when given. A listener whose `failure` is
  // empty ends Run when it fails; one with a callback ends alone.
  Result<int> Listen(const std::string& host, int port, std::shared_ptr<const Router> router, ServerOptions options,
                     Failure failure = {}, int* errorNumber = nullptr);

  // Serves on this thread until Stop, or until a listener without a failure
  // callback fails: returns that failure, "listen tcp <addr>: accept: ...".
  Status Run();

  // Ends Run soon, from any thread; before Run, Run returns at once.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::http
