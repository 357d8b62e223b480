#pragma once

// The local ports of the host's TCP and UDP sockets, read in-process from the
// kernel's socket tables <procfs>/net/tcp, tcp6, udp and udp6.
//
// This gives the same answer, port by port, as counting the lines of
// "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:PORT$/'|wc -l":
// - "-t -u" with "-a" (which overrides "-l") lists every TCP and UDP socket,
//   IPv4 and IPv6, in every state: listening, established, time-wait,
//   syn-recv and the rest for TCP, unconnected and connected for UDP. The four
//   tables hold exactly those sockets, one line each, request and time-wait
//   sockets included; udplite, raw and other families are in neither.
// - Without "-p" the next-to-last column of a line is the local address,
//   printed with "-n" as ADDRESS:PORT in decimal ("[::]:22",
//   "0.0.0.0%eth0:68", "[::ffff:10.0.0.1]:80"). ":PORT$" holds exactly when
//   that port equals PORT (":80$" does not match ":8080"); the table's local
//   port is the same number in four hex digits. The header's next-to-last
//   word, "Address:Port", ends in no digit.
// - A port is "alive" when the count is not 0, so several sockets on one port
//   (IPv4 and IPv6, TCP and UDP, SO_REUSEPORT) count as one answer.
// - Both read the network namespace the agent runs in.
// A host without IPv6 has no tcp6 and udp6 tables, as ss then lists no IPv6
// sockets: a missing IPv6 table reads as empty. Any other table that cannot be
// read, or a line that is not a socket line, fails the whole reading, since a
// missed line could be the one socket on a watched port.

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// The number of sockets per local port.
using LocalPorts = std::unordered_map<uint32_t, uint64_t>;

// Adds the local port of every socket line of one table text (its header line
// first) to `ports`; fails on a text without the header or a line whose local
// address is not HEXADDRESS:HEXPORT.
Status AddSocketTablePorts(std::string_view text, LocalPorts& ports);

// All four tables under `paths`.
Result<LocalPorts> ReadLocalPorts(const HostPaths& paths);

}  // namespace agent::sys
