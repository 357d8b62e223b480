#pragma once

// The PortMetrics collector: whether each monitored port has a socket.

#include <cstdint>
#include <string>
#include <vector>

#include "funcs/collector.h"
#include "sys/shell_run.h"

namespace agent::funcs {

// The pipeline counting the TCP and UDP socket lines of ss whose local address
// ends in ":<port>".
std::string PortCountCmd(uint32_t port);

// "sys.host.port.alive" tagged "port=%d" per port, in order: 1 when ss lists a
// socket on it, else 0. A command that fails ends the run with the values of
// the ports before it.
CollectResult PortMetrics(const std::vector<uint32_t>& ports, const sys::ShellRunner& run);

}  // namespace agent::funcs
