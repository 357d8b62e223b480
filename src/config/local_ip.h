#pragma once

// Detection of the agent's own address: a private ListenAddress of the SSH
// server, or else the local address of a TCP connection to a ZooKeeper server.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "sys/host_paths.h"

namespace agent::config {

// Opens a TCP connection to `target` ("host:port") within `timeout`, closes it
// and returns its local address as "a.b.c.d:port".
using Dialer = std::function<Result<std::string>(const std::string& target, std::chrono::seconds timeout)>;

// The real dialer (IPv4).
Result<std::string> DialLocalAddr(const std::string& target, std::chrono::seconds timeout);

// Where detection looks and how it waits; tests hand in fakes.
struct LocalIpSources {
  sys::HostPaths paths;  // the SSH configuration is read below its rootfs
  Dialer dial = DialLocalAddr;
  Clock* clock = &SystemClock();  // the pauses between attempts
};

// Detects the address and stores it as `ip` of the current record of `config`. `flag` is
// true at start-up: the success line goes to the process logger and total
// failure ends the process with status 1. With `flag` false (the delayed
// re-detection of a running agent) the success line goes to the agent log, and
// on failure the address in use is kept and the failure logged at error level.
void InitLocalIp(Source& config, bool flag, const LocalIpSources& sources = {});

// An IP address in its 16-byte form; IPv4 addresses are held as ::ffff:a.b.c.d.
using IP = std::array<uint8_t, 16>;

// Parses dotted-quad IPv4 and textual IPv6 (no zone); std::nullopt otherwise.
std::optional<IP> parseIP(const std::string& text);

// The first usable "ListenAddress" of <rootfs>/etc/ssh/sshd_config.
std::optional<std::string> getSSHAddr(const sys::HostPaths& paths);

// Whether `addr` is a usable private IPv4 address.
bool checkAddr(const std::string& addr);

// Whether `ip` is a private IPv4 address: 10/8, 172.16/12 or 192.168/16.
bool isPriviteIP(const IP& ip);

}  // namespace agent::config
