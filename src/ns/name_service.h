#pragma once

// The agent's name-service bootstrap: which ZooKeeper service nodes the agent
// needs, fetched once at start-up with watches and polled every 300 seconds.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/stop_event.h"
#include "config/config.h"
#include "config/global_config.h"
#include "nameservice/name_container.h"

namespace agent::ns {

// Short name -> service-node path: "heartbeatns" (heartbeat.ns) and
// "transferns" (transfer.ns) always, even when empty; "transfergray"
// (transfer.gray) only when set.
std::map<std::string, std::string> ZookeeperNames(const config::GlobalConfig& config);

// Re-reads every service node without a watch after each pause, against the
// connection string `zk` of the configuration record current at that moment.
class NameRefreshTask {
 public:
  NameRefreshTask(nameservice::NameContainer& container, const config::Source& config,
                  std::map<std::string, std::string> names, std::chrono::nanoseconds period, Clock& clock);
  ~NameRefreshTask();
  NameRefreshTask(const NameRefreshTask&) = delete;
  NameRefreshTask& operator=(const NameRefreshTask&) = delete;

  // Ends the loop, cutting its current pause short (a pass under way
  // finishes first), and waits for it.
  void Stop();

 private:
  void run();

  nameservice::NameContainer& container_;
  const config::Source& config_;
  const std::map<std::string, std::string> names_;
  const std::chrono::nanoseconds period_;
  Clock& clock_;
  StopEvent stop_;
  std::thread thread_;
};

struct NameServiceOptions {
  nameservice::NameContainer* container = nullptr;
  const config::Source* config = nullptr;
  std::chrono::nanoseconds refreshPeriod = std::chrono::seconds(300);
  Clock* clock = nullptr;  // the system clock when null
};

// InitNameService of start-up: builds the map from the current configuration,
// fetches every entry into the container with a children watch
// (synchronously; failures are only logged) and starts the refresh task,
// which is handed back.
std::unique_ptr<NameRefreshTask> StartNameService(const NameServiceOptions& options);

}  // namespace agent::ns
