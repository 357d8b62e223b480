/*
 * Works out the address in two stages: first from the configuration and the SSH server's file,
 * then, when these give nothing, by dialling the ZooKeeper servers in their listed order.
 * AddressWithoutNetwork is the whole first stage, and FindAgentAddress starts with it, so a
 * configured address causes no dial. A result carries its origin for the report, and dial failures
 * are joined into one error.
 */
#include "agent/agent_address.h"

#include <chrono>

#include <re2/re2.h>

#include "common/file.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kDialTimeout{5};

}  // namespace

bool HasConfiguredIp(const std::string& ip) {
  static const RE2 ipv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return !ip.empty() && RE2::PartialMatch(ip, ipv4);
}

std::optional<AgentAddress> AddressWithoutNetwork(const config::GlobalConfig& cfg, const sys::HostPaths& paths) {
  if (HasConfiguredIp(cfg.ip)) {
    return AgentAddress{.ip = cfg.ip, .origin = "configured \"ip\""};
  }
  // The reader logs a file it cannot open; a missing one simply gives nothing.
  const std::string sshConfig = paths.Root("etc/ssh/sshd_config");
  if (file::IsExist(sshConfig)) {
    if (auto ssh = config::getSSHAddr(paths)) {
      return AgentAddress{.ip = *ssh, .origin = "ListenAddress of " + sshConfig};
    }
  }
  return std::nullopt;
}

Result<AgentAddress> FindAgentAddress(const config::GlobalConfig& cfg, const sys::HostPaths& paths,
                                      const config::Dialer& dial) {
  if (auto local = AddressWithoutNetwork(cfg, paths)) return *local;
  const std::string sshConfig = paths.Root("etc/ssh/sshd_config");
  std::string failures;
  std::string::size_type start = 0;
  while (start <= cfg.zk.size()) {
    const auto end = cfg.zk.find(',', start);
    const std::string entry = cfg.zk.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moving past the size ends the loop: for "a:1,b:2" (size 7) the second pass finds no comma
    // and sets start to 8.
    start = end == std::string::npos ? cfg.zk.size() + 1 : end + 1;
    if (entry.empty()) continue;
    auto local = dial(entry, kDialTimeout);
    if (local.ok()) {
      return AgentAddress{.ip = local.value().substr(0, local.value().find(':')),
                          .origin = "local address toward ZooKeeper " + entry};
    }
    failures += (failures.empty() ? "" : "; ") + local.error().message;
  }
  return Error{"\"ip\" is not configured and no address was detected (no private ListenAddress in " + sshConfig +
               ", no ZooKeeper server of \"zk\" answered" + (failures.empty() ? "" : ": " + failures) + ")"};
}

}  // namespace agent
