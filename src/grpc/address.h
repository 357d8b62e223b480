#pragma once

// Server addresses as the configuration and the name service give them:
// "host:port", or "[v6]:port" for an IPv6 address.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::grpc {

struct Address {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Splits `addr` at its last ":". A host with a ":" of its own must be in
// brackets, since "::1:80" could name two different servers.
Result<Address> ParseAddress(std::string_view addr);

}  // namespace agent::grpc
