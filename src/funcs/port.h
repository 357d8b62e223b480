#pragma once

// The PortMetrics collector: whether each monitored port has a socket.

#include <cstdint>
#include <vector>

#include "funcs/collector.h"
#include "sys/port_sockets.h"

namespace agent::funcs {

// "sys.host.port.alive" tagged "port=%d" per port, in order: 1 when a TCP or
// UDP socket, IPv4 or IPv6, in any state, has it as its local port, else 0.
// The cycle's socket table reading serves all ports. When the tables cannot be
// read no port can be checked: the failure is logged and nothing is sent,
// rather than every port reported down.
CollectResult PortMetrics(const std::vector<uint32_t>& ports, sys::SocketTableReader& sockets);

}  // namespace agent::funcs
