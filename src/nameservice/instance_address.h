#pragma once

// The address of one server instance as the name service registers it: an ip
// (an IPv4 or IPv6 address, or a host name) and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "proto/name_node.pb.h"

namespace agent::nameservice {

// Whether the record can be dialled: an ip that is an IPv4 address, an IPv6
// address (bare or in brackets) or a host name, and a port from 1 to 65535.
// The error says what is wrong, for a log line.
Status CheckUsable(const ::nameservice::NameNodeContent& record);

// "host:port" as a client reads it: an IPv6 address in brackets
// ("[::1]:4000"), since its own colons would otherwise be read as the port's.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace agent::nameservice
