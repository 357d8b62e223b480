#pragma once

// The values a file may hold with the right JSON type and still not mean
// anything the agent can do: a port beyond 65535, a negative interval, a log
// level the logger does not know, a ZooKeeper list that is not host:port.
// The loader accepts them (the agent then falls back or misbehaves); the
// configuration check reports them, and start-up refuses the ones it cannot
// work around.

#include <string>
#include <vector>

#include "common/result.h"
#include "config/global_config.h"

namespace agent::config {

// The largest TCP port; "http"."listen_port" 0 asks for any free port.
inline constexpr int64_t kMaxPort = 65535;

// Every value out of its range, one message each, naming its key; empty when
// all are usable. Looks at the record only: nothing is opened or dialled.
std::vector<std::string> CheckValues(const GlobalConfig& cfg);

// "http"."listen_port" within 0 to 65535: the listeners cannot bind anything
// else, and a truncated number would bind another port than the one named.
Status CheckListenPort(const GlobalConfig& cfg);

// `entries` as comma-separated host:port entries, each with a host and a port
// of 1 to 65535 (an IPv6 host in brackets); the error names the first entry
// that is not.
Status CheckHostPortList(const std::string& entries);

}  // namespace agent::config
