#pragma once

// What every listener of the local API shares: the recovery of a failing
// handler and the bound on request bodies. Kept out of the route files so the
// API listener and the mini-host relay prepare their servers alike.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace agent::config {
struct GlobalConfig;
}  // namespace agent::config

namespace agent::http {

// Writes the answer to a request whose body was refused for its size, in the
// form its route answers an unreadable body.
using OversizeAnswer = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServerOptions {
  std::size_t maxBodyBytes = 0;
  // Answers by request path; a path without an entry keeps the server's 413.
  std::map<std::string, OversizeAnswer> oversize;
};

// Installs the recovery (a handler that throws is answered 500 with an empty
// body, the failure goes to standard error, the server keeps serving), the
// body bound (a larger body is refused without being read whole), an
// exclusive bind (a port another socket listens on fails to bind), a thread
// per connection, so that slow clients cannot hold the threads of others, and
// kept-alive connections that carry many requests each.
void PrepareServer(httplib::Server& server, ServerOptions options);

// Binds a server prepared above to `host`:`port` (0: any free port) and
// listens with the system's full queue of pending connections. Returns the
// port, or -1 when the bind failed (errno tells why). `socket`, when given,
// receives the listening socket: the library closes it only at the end of
// serving, so the caller of a server given up before it served closes it.
int BindListener(httplib::Server& server, const std::string& host, int port, socket_t* socket = nullptr);

// The configured body bound in bytes: "http.max_body_mb", 32 MiB when unset.
std::size_t MaxBodyBytes(const config::GlobalConfig& cfg);

// The mini-host relay address: "http.relay_ip", "192.168.101.1" when unset.
std::string RelayIp(const config::GlobalConfig& cfg);

}  // namespace agent::http
