#pragma once

// The mini-host relay: a bare-metal mini host on a private link cannot reach
// the transfer and heartbeat servers, so the agent listens on the link's
// address and relays the mini host's uploads, heartbeats and task requests,
// speaking for it under names derived from the agent's own address.

#include <functional>
#include <map>
#include <string>

#include "common/result.h"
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
  std::function<void(httplib::Server&)> extraRoutes;
  // The port to listen at: the API listeners' one (0: any free port).
  int port = 0;
};

// Registers GET "/host" and POST "/upload", "/heartbeat", "/process", "/klog".
void router4BareMetal(httplib::Server& server, const RelayDeps& deps);

// The answers to a body over the size bound on the four POST routes, each
// answered and logged as a body that cannot be read.
std::map<std::string, OversizeAnswer> RelayOversizeAnswers();

// Prepares `server` as the relay listener and binds it to "http.relay_ip" at
// `deps.port`; it accepts connections from then on. Returns the bound port,
// "http server is unavailable" without binding when "http.enabled" is off,
// and the error when the address cannot be bound.
Result<int> BindBareMetal(httplib::Server& server, const RelayDeps& deps);

// Serves a server bound by BindBareMetal at `addr` ("ip:port") until it
// stops. Returns the error when serving fails; a stop() ends it with success.
Status ServeBareMetal(httplib::Server& server, const std::string& addr);

// Both of the above on a listener of its own; returns only when serving ends.
Status startHttp4BareMetal(const RelayDeps& deps);

}  // namespace agent::http
