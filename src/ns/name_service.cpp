#include "ns/name_service.h"

#include "common/thread_name.h"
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

NameRefreshTask::NameRefreshTask(nameservice::NameContainer& container, const config::Source& config,
                                 std::map<std::string, std::string> names, std::chrono::nanoseconds period,
                                 Clock& clock)
    : container_(container), config_(config), names_(std::move(names)), period_(period), clock_(clock), thread_([this] {
        run();
      }) {}

NameRefreshTask::~NameRefreshTask() {
  if (thread_.joinable()) Stop();
}

void NameRefreshTask::Stop() {
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

void NameRefreshTask::run() {
  NameThisThread("name-refresh");
  while (clock_.SleepUnless(period_, stop_)) {
    // Read anew at every pass: the address may be changed at run time.
    std::string zk = config_.Get()->zk;
    nameservice::InitListNameService(container_, zk, names_);
  }
}

std::unique_ptr<NameRefreshTask> StartNameService(const NameServiceOptions& options) {
  auto record = options.config->Get();
  std::map<std::string, std::string> names = ZookeeperNames(*record);
  nameservice::InitNameService(*options.container, record->zk, names);
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  return std::make_unique<NameRefreshTask>(*options.container, *options.config, std::move(names), options.refreshPeriod,
                                           clock);
}

}  // namespace agent::ns
