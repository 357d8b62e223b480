/*
 * Puts a check of the peer address in front of a route handler: a caller outside the loopback
 * range gets a 403, and the wrapped handler is not run.
 */
#include "http/loopback_gate.h"

#include <arpa/inet.h>

#include <string>
#include <utility>

namespace agent::http {
namespace {

constexpr int kForbidden = 403;

bool isLoopbackV4(const std::string& addr) {
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) != 1) {
    return false;
  }
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool IsLoopbackPeer(std::string_view addr) {
  const std::string text(addr);
  if (isLoopbackV4(text)) {
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return false;
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) {
    return true;
  }
  // A mapped address keeps its IPv4 octets in bytes 12 to 15.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Handler LoopbackOnly(Handler handler) {
  return [handler = std::move(handler)](const Request& req, Response& res) {
    if (!IsLoopbackPeer(req.remote_addr)) {
      res.status = kForbidden;
      res.set_content("forbidden: this route answers only callers on this host\n", "text/plain");
      return;
    }
    handler(req, res);
  };
}

}  // namespace agent::http
