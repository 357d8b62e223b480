#pragma once

// The name-service lookups behind the pools and the transfer calls: the agent
// binds them to its name container, tests to servers of their own without
// ZooKeeper.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "proto/name_node.pb.h"

namespace agent::grpc {

struct Discovery {
  // One instance of a short name: (ip, port), an empty ip when there is none.
  std::function<std::pair<std::string, int64_t>(const std::string& shortName)> getInstance;
  // Every instance of a short name.
  std::function<Result<std::vector<::nameservice::NameNodeContent>>(const std::string& shortName)> getAllInstance;
};

// Every instance of `name` as "ip:port" texts, an IPv6 address in brackets
// ("[::1]:4000").
Result<std::set<std::string>> GetAllServiceAddr(const Discovery& discovery, const std::string& name);

// One instance of `name` as "ip:port" (an IPv6 address in brackets), or an
// empty text when the name service has none.
std::string GetOneServiceAddr(const Discovery& discovery, const std::string& name);

}  // namespace agent::grpc
