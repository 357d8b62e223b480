#pragma once

// The mini-host relay: a bare-metal mini host on a private link cannot reach
// the transfer and heartbeat servers, so the agent listens on the link's
// address and relays the mini host's uploads, heartbeats and task requests,
// speaking for it under names derived from the agent's own address.

#include <functional>
#include <map>
#include <string>

#include "common/result.h"
#include "http/router.h"
#include "http/server_setup.h"

namespace agent::config {
class Source;
}  // namespace agent::config
namespace agent::metrics {
struct Stats;
}  // namespace agent::metrics
namespace agent::grpc {
class TransferClient;
class HeartbeatClient;
}  // namespace agent::grpc

namespace agent::http {

struct RelayDeps {
  const config::Source* config = nullptr;
  // Where refused uploads are counted.
  metrics::Stats* stats = nullptr;
  grpc::TransferClient* transfer = nullptr;
  grpc::HeartbeatClient* heartbeat = nullptr;
  // Routes served beside the relay's own; may be empty.
  std::function<void(Router&)> extraRoutes;
  // The port to listen at: the API listeners' one (0: any free port).
  int port = 0;
};

class HttpServer;

// Registers GET "/host" and POST "/upload", "/heartbeat", "/process", "/klog".
void router4BareMetal(Router& router, const RelayDeps& deps);

// The answers to a body over the size bound on the four POST routes, each
// answered and logged as a body that cannot be read.
std::map<std::string, OversizeAnswer> RelayOversizeAnswers();

// Adds the relay listener to `server`, bound to "http.relay_ip" at
// `deps.port`; it is served with the server's other listeners from then on,
// and a failure later ends it alone, with its log line. Returns the bound
// port, "http server is unavailable" without binding when "http.enabled" is
// off, and the error, logged, when the address cannot be bound.
Result<int> startHttp4BareMetal(HttpServer& server, const RelayDeps& deps);

}  // namespace agent::http
