/*
 * Fills a name container from ZooKeeper and answers lookups from it. Both init functions walk a
 * map of short names to service-node paths and log a failed entry without stopping, so one
 * unreachable node does not keep the others from being fetched. The lookups ask the container and
 * start no fetch themselves, so they depend on an earlier init call having filled it.
 */
#include "nameservice/nameservice.h"

#include "log/log.h"
#include "nameservice/name_container.h"

namespace agent::nameservice {
std::pair<std::string, int64_t> GetInstance(const NameContainer& container, const std::string& shortName) {
  auto instance = container.GetName(shortName);
  if (!instance.ok()) {
    log::ERROR(instance.error().message);
    // Port 0 marks the failure: instances fetched from ZooKeeper have ports from 1 to 65535, so a
    // caller can tell the two apart.
    return {"", 0};
  }
  return instance.value();
}

Result<std::vector<::nameservice::NameNodeContent>> GetAllInstance(const NameContainer& container,
                                                                   const std::string& shortName) {
  return container.GetNameBatch(shortName);
}

void InitNameService(NameContainer& container, const std::string& zkServer,
                     const std::map<std::string, std::string>& nameList) {
  for (const auto& [shortName, fullName] : nameList) {
    Status fetched = container.FetchZkName(zkServer, shortName, fullName);
    if (!fetched.ok()) log::ERROR("[update_names]fetch node name error: ", fetched.error().message);
  }
  log::DEBUG("[update_names]name container info:", container.Dump());
}

void InitListNameService(NameContainer& container, const std::string& zkServer,
                         const std::map<std::string, std::string>& nameList) {
  for (const auto& [shortName, fullName] : nameList) {
    Status fetched = container.FetchZkListName(zkServer, shortName, fullName);
    if (!fetched.ok()) {
      log::ERRORF("[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
                  fetched.error().message.c_str(), zkServer.c_str(), shortName.c_str());
    }
  }
  log::DEBUG("[nameservice][updateNames] name container info:", container.Dump());
}

}  // namespace agent::nameservice
