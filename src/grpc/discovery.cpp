#include "grpc/discovery.h"

#include <atomic>

#include "nameservice/nameservice.h"

namespace agent::grpc {
namespace {

std::shared_ptr<const Discovery> nameContainer() {
  static const auto discovery = std::make_shared<const Discovery>(Discovery{
      .getInstance = [](const std::string& name) { return nameservice::GetInstance(name); },
      .getAllInstance = [](const std::string& name) { return nameservice::GetAllInstance(name); },
  });
  return discovery;
}

std::atomic<std::shared_ptr<const Discovery>>& current() {
  static std::atomic<std::shared_ptr<const Discovery>> discovery{nameContainer()};
  return discovery;
}

std::string joinAddr(const std::string& ip, int64_t port) { return ip + ":" + std::to_string(port); }

}  // namespace

std::shared_ptr<const Discovery> CurrentDiscovery() { return current().load(); }

void SetDiscovery(std::shared_ptr<const Discovery> discovery) {
  current().store(discovery ? std::move(discovery) : nameContainer());
}

Result<std::set<std::string>> GetAllServiceAddr(const std::string& name) {
  auto instances = CurrentDiscovery()->getAllInstance(name);
  if (!instances) {
    return instances.error();
  }
  std::set<std::string> addrs;
  for (const auto& node : instances.value()) {
    addrs.insert(joinAddr(node.ip(), node.port()));
  }
  return addrs;
}

std::string GetOneServiceAddr(const std::string& name) {
  const auto [ip, port] = CurrentDiscovery()->getInstance(name);
  if (ip.empty()) {
    return {};
  }
  return joinAddr(ip, port);
}

}  // namespace agent::grpc
