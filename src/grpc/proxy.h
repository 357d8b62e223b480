#pragma once

// The HTTP CONNECT proxy that gRPC's channels take from the environment,
// which the agent's one-shot connections keep using as they always did
// (pooled ones never use it): "grpc_proxy", else "https_proxy", else
// "http_proxy", an "http://[user:password@]host[:port]" URI, unless
// "no_grpc_proxy" (else "no_proxy") lists the server's host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "grpc/address.h"

namespace agent::grpc {

struct HttpProxy {
  std::string addr;         // host:port of the proxy, as in its URI (port 80 when none is given)
  Address address;          // the same, parsed
  std::string credentials;  // "user:password" of the URI, empty for none
};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The proxy for connections to `server`; none when no proxy is set, when the
// server's host is exempt, or when the proxy URI is unusable (the connection
// then goes direct, as gRPC's does).
std::optional<HttpProxy> ProxyFor(const Address& server, const EnvLookup& env);

// The CONNECT request for a tunnel to `target` (host:port as dialled).
std::string ConnectRequest(const std::string& target, const HttpProxy& proxy);

// The status code of a proxy's answer head (up to and without the blank line
// that ends it); an error when it is no HTTP/1.x status line.
Result<int> ConnectAnswerStatus(std::string_view head);

}  // namespace agent::grpc
