#pragma once

// Port numbers for servers that must be told their port before they start
// (ZooKeeper, an agent configured with a fixed port), where binding port 0
// and learning the port afterwards is not possible.

#include <string>

namespace agent::testing {

// A random TCP port above the privileged ones and outside the kernel's
// ephemeral range (/proc/sys/net/ipv4/ip_local_port_range): no port the
// system hands out to a bind of port 0 or to an outgoing connection can be
// it. Another program may still listen there: the caller checks that its
// server bound the port and picks again when it did not.
int PortOutsideEphemeralRange();

// Whether `text` (a server's output or error) tells that its port was taken.
bool TellsAddressInUse(const std::string& text);

}  // namespace agent::testing
