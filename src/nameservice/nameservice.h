#pragma once

// Lookups on a name container: which servers stand behind a short name such
// as "transferns" or "heartbeatns".

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "nameservice/name_container.h"
#include "proto/name_node.pb.h"

namespace agent::nameservice {

// One instance picked uniformly at random; on error logs it and returns
// an empty ip and port 0.
std::pair<std::string, int64_t> GetInstance(const NameContainer& container, const std::string& shortName);

// Every instance of the short name, in ZooKeeper's listing order, as
// independent copies.
Result<std::vector<::nameservice::NameNodeContent>> GetAllInstance(const NameContainer& container,
                                                                   const std::string& shortName);

// Fetch every short name -> service-node path entry, with a children watch
// (InitNameService) or without (InitListNameService).
void InitNameService(NameContainer& container, const std::string& zkServer,
                     const std::map<std::string, std::string>& nameList);
void InitListNameService(NameContainer& container, const std::string& zkServer,
                         const std::map<std::string, std::string>& nameList);

}  // namespace agent::nameservice
