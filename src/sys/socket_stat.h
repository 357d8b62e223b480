#pragma once

// TCP socket counts per state, as the socket summary sends them.

#include <map>
#include <string>

namespace agent::sys {

// State name (as ss prints it) to socket count; "ESTAB", "TIME-WAIT" and
// "CLOSE-WAIT" are always present. Read from the kernel's socket tables
// (sys/port_sockets.h).
using SocketStates = std::map<std::string, double>;

}  // namespace agent::sys
