#pragma once

// The address the agent stamps on its values, found without starting it: the
// configuration check reports it and the one-shot mode stamps it.

#include <optional>
#include <string>

#include "common/result.h"
#include "config/global_config.h"
#include "config/local_ip.h"
#include "sys/host_paths.h"

namespace agent {

// Whether `ip` holds a dotted quad anywhere: such an `ip` is used as
// configured, anything else makes start-up detect the address.
bool HasConfiguredIp(const std::string& ip);

struct AgentAddress {
  std::string ip;
  std::string origin;  // where it came from, for people reading the report
};

// The address found without the network: the configured `ip`, else a
// private "ListenAddress" of the SSH server; nothing when only a connection
// toward ZooKeeper would tell.
std::optional<AgentAddress> AddressWithoutNetwork(const config::GlobalConfig& cfg, const sys::HostPaths& paths);

// The configured `ip`, or what start-up's detection gives: a private
// "ListenAddress" of the SSH server, else the local address of a connection
// to the first ZooKeeper server of "zk" that answers. Each server is tried
// once, with a short time-out, and nothing is logged: a check must not create
// the log it checks.
Result<AgentAddress> FindAgentAddress(const config::GlobalConfig& cfg, const sys::HostPaths& paths,
                                      const config::Dialer& dial);

}  // namespace agent
