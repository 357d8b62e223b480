/*
 * Turns name-service instances into address texts ready for dialling: the full list as a sorted
 * set, or a single pick.
 */
#include "grpc/discovery.h"

#include "nameservice/instance_address.h"

namespace agent::grpc {
namespace {

// An IPv6 instance comes out as "[::1]:4000".
std::string joinAddr(const std::string& ip, int64_t port) { return nameservice::JoinHostPort(ip, port); }

}  // namespace

Result<std::set<std::string>> GetAllServiceAddr(const Discovery& discovery, const std::string& name) {
  auto instances = discovery.getAllInstance(name);
  if (!instances) {
    return instances.error();
  }
  // The set drops duplicates, so two instances with the same ip and port yield one address.
  std::set<std::string> addrs;
  for (const auto& node : instances.value()) {
    addrs.insert(joinAddr(node.ip(), node.port()));
  }
  return addrs;
}

std::string GetOneServiceAddr(const Discovery& discovery, const std::string& name) {
  const auto [ip, port] = discovery.getInstance(name);
  // An empty ip means no instance; the port is then ignored.
  if (ip.empty()) {
    return {};
  }
  return joinAddr(ip, port);
}

}  // namespace agent::grpc
