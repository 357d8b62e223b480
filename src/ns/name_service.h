#pragma once

// The agent's name-service bootstrap: which ZooKeeper service nodes the agent
// needs, fetched once at start-up with watches and polled every 300 seconds.

#include <chrono>
#include <map>
#include <string>

#include "common/pooled_job.h"
#include "common/timer_service.h"
#include "config/config.h"
#include "config/global_config.h"
#include "nameservice/name_container.h"

namespace agent::ns {

// Short name -> service-node path: "heartbeatns" (heartbeat.ns) and
// "transferns" (transfer.ns) always, even when empty; "transfergray"
// (transfer.gray) only when set.
std::map<std::string, std::string> ZookeeperNames(const config::GlobalConfig& config);

struct NameServiceOptions {
  nameservice::NameContainer* container = nullptr;
  const config::Source* config = nullptr;
  std::chrono::nanoseconds refreshPeriod = std::chrono::seconds(300);
  // The refresh: timed by `timers`, run by `run` (its ZooKeeper I/O may
  // block for a session time-out).
  TimerService* timers = nullptr;
  Executor run;
};

// InitNameService of start-up: builds the map from the current configuration,
// fetches every entry into the container with a children watch
// (synchronously; failures are only logged) and adds the refresh: after each
// pause of `refreshPeriod`, every service node is read again without a watch,
// against the connection string `zk` of the record current at that moment.
void StartNameService(const NameServiceOptions& options);

}  // namespace agent::ns
