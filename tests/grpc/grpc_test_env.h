#pragma once

// What the pool and call tests share: a name service the test fills, clean
// pools and a configuration record.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "grpc/discovery.h"
#include "grpc/grpc_cache.h"

namespace agent::testing {

// Instances per short name, as "ip:port" texts; records every name asked for.
class FakeDiscovery {
 public:
  FakeDiscovery() : state_(std::make_shared<State>()) {
    auto state = state_;
    discovery_ = std::make_shared<const grpc::Discovery>(grpc::Discovery{
        .getInstance = [state](const std::string& name) -> std::pair<std::string, int64_t> {
          std::lock_guard lock(state->mu);
          state->asked.push_back(name);
          const auto& addrs = state->instances[name];
          if (addrs.empty()) {
            return {"", 0};
          }
          return split(addrs.front());
        },
        .getAllInstance = [state](const std::string& name) -> Result<std::vector<::nameservice::NameNodeContent>> {
          std::lock_guard lock(state->mu);
          state->asked.push_back(name);
          if (state->failing) {
            return Error{"zk: connection closed"};
          }
          std::vector<::nameservice::NameNodeContent> nodes;
          for (const auto& addr : state->instances[name]) {
            auto [ip, port] = split(addr);
            ::nameservice::NameNodeContent node;
            node.set_ip(ip);
            node.set_port(static_cast<uint32_t>(port));
            nodes.push_back(node);
          }
          return nodes;
        },
    });
  }

  // The lookups to hand to pools and clients.
  std::shared_ptr<const grpc::Discovery> Lookups() const { return discovery_; }

  void Set(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard lock(state_->mu);
    state_->instances[name] = std::move(addrs);
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(state_->mu);
    state_->failing = failing;
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> instances;
    std::vector<std::string> asked;
    bool failing = false;
  };
  static std::pair<std::string, int64_t> split(const std::string& addr) {
    const auto colon = addr.rfind(':');
    return {addr.substr(0, colon), std::stoll(addr.substr(colon + 1))};
  }
  std::shared_ptr<State> state_;
  std::shared_ptr<const grpc::Discovery> discovery_;
};

// Empties a pool of every entry, so tests do not see each other's connections.
inline void ResetPool(grpc::GrpcCache& pool) {
  std::vector<std::string> addrs;
  for (const auto& [addr, n] : pool.GetConnNums()) {
    addrs.push_back(addr);
  }
  pool.ClearConn(addrs);
}

// Publishes a configuration with the given agent ip, transfer settings and token.
inline void SetConfig(config::Source& source, const std::string& ip, const std::string& transferAddr,
                      const std::string& token, int64_t timeout = 5) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->ip = ip;
  cfg->transfer = config::TransferSection{};
  cfg->transfer->addr = transferAddr;
  cfg->transfer->token = token;
  cfg->transfer->timeout = timeout;
  cfg->heartbeat = config::HeartbeatSection{};
  cfg->heartbeat->timeout = timeout;
  source.Set(cfg);
}

}  // namespace agent::testing
