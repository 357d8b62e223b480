#pragma once

// What every listener of the local API shares: the bound on request bodies
// and the answers to bodies over it, the deadlines of a connection and the
// bound on connections. Kept out of the route files so the API listeners and
// the mini-host relay are set up alike.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "http/request.h"

namespace agent::config {
struct GlobalConfig;
}  // namespace agent::config

namespace agent::http {

// Writes the answer to a request whose body was refused for its size, in the
// form its route answers an unreadable body. The request has no body.
using OversizeAnswer = std::function<void(const Request&, Response&)>;

// How long a connection may take over each step; past it the connection is
// closed. No deadline runs while a handler works on a request.
struct Deadlines {
  // From the first byte of a request to the end of its head: a client on
  // this host or its private link sends a head in one go, so a head still
  // incomplete after this is held back on purpose.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // From the end of the head to the end of the body: the largest body
  // allowed (32 MiB by default) takes well under a second on these links.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // For an answer to be taken by the client.
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  // After an answer that ends a connection whose request was not read to its
  // end: what the client still sends is read and dropped for this long, so
  // that the close does not reset the connection before the answer is read.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

// Connections one listener serves at once. A connection beyond is accepted
// and closed at once: left in the listen queue it would wait there without
// any deadline, and hold up the callers queued behind it.
inline constexpr std::size_t kMaxConnections = 1024;

struct ServerOptions {
  std::size_t maxBodyBytes = 0;
  // Answers by request path; a path without an entry is answered 413.
  std::map<std::string, OversizeAnswer> oversize;
  Deadlines deadlines{};
  std::size_t maxConnections = kMaxConnections;
};

// The configured body bound in bytes: "http.max_body_mb", 32 MiB when unset.
std::size_t MaxBodyBytes(const config::GlobalConfig& cfg);

// The mini-host relay address: "http.relay_ip", "192.168.101.1" when unset.
std::string RelayIp(const config::GlobalConfig& cfg);

}  // namespace agent::http
