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

//
// The same reading gives the TCP state counts "ss -tan" would give the
// socket summary: that command lists the TCP sockets of both families in
// every state, the lines of tcp and tcp6, by the state the "st" column holds
// in hex (01 ESTAB, 06 TIME-WAIT, 08 CLOSE-WAIT).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/result.h"
#include "sys/host_paths.h"
#include "sys/socket_stat.h"

namespace agent::sys {

// The number of sockets per local port.
using LocalPorts = std::unordered_map<uint32_t, uint64_t>;

struct SocketTables {
  LocalPorts Ports;        // TCP and UDP, both families
  SocketStates TcpStates;  // "ESTAB", "TIME-WAIT" and "CLOSE-WAIT", always present
};

// Adds every socket line of one table text (its header line first): its local
// port, and for a TCP table its state. Fails on a text without the header or
// a line whose local address is not HEXADDRESS:HEXPORT or whose state is not
// two hex digits.
Status AddSocketTable(std::string_view text, bool tcp, SocketTables& tables);

// All four tables under `paths`.
Result<SocketTables> ReadSocketTables(const HostPaths& paths);

// The tables of one host, read at most once per cycle: a reading younger than
// `reuseWithin` is handed to every caller, so the port check and the socket
// summary, whose groups tick together, share one walk of the kernel's socket
// hash tables (which costs by the table size, not by the sockets in it).
// Safe for concurrent use.
class SocketTableReader {
 public:
  SocketTableReader(HostPaths paths, Clock& clock, std::chrono::nanoseconds reuseWithin);

  Result<std::shared_ptr<const SocketTables>> Current();

 private:
  const HostPaths paths_;
  Clock& clock_;
  const std::chrono::nanoseconds reuseWithin_;
  std::mutex mu_;
  std::shared_ptr<const SocketTables> latest_;       // guarded by mu_
  std::chrono::steady_clock::time_point readAt_{};  // guarded by mu_
};

}  // namespace agent::sys
