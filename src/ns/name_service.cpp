/*
 * Builds the map of service nodes once from the current configuration, fetches it with watches and
 * then leaves it to a timed job that polls the same entries.
 */
#include "ns/name_service.h"

#include "config/config.h"
#include "nameservice/nameservice.h"

namespace agent::ns {

std::map<std::string, std::string> ZookeeperNames(const config::GlobalConfig& config) {
  std::map<std::string, std::string> names;
  names["heartbeatns"] = config.Heartbeat().ns;
  names["transferns"] = config.Transfer().ns;
  if (!config.Transfer().gray.empty()) names["transfergray"] = config.Transfer().gray;
  return names;
}

void StartNameService(const NameServiceOptions& options) {
  auto record = options.config->Get();
  std::map<std::string, std::string> names = ZookeeperNames(*record);
  nameservice::InitNameService(*options.container, record->zk, names);
  // The job keeps the container and the configuration as plain pointers, so both must outlive it.
  // The names are moved in and stay fixed; only the ZooKeeper address follows later changes.
  AddPooledJob(*options.timers, options.run, options.refreshPeriod,
               [container = options.container, config = options.config, names = std::move(names),
                period = options.refreshPeriod]() -> std::optional<std::chrono::nanoseconds> {
                 // Read anew at every pass: the address may be changed at run time.
                 const std::string zk = config->Get()->zk;
                 nameservice::InitListNameService(*container, zk, names);
                 return period;
               });
}

}  // namespace agent::ns
