/*
 * Fetches the watched processes, ports and kernel-log keywords, merges them with the local
 * configuration and publishes the result. HeartbeatFetchers supplies the two remote calls as
 * functions, so MonitoredRefresh does not depend on the client itself. RefreshOnce keeps the last
 * good answer of each call apart from the merged lists, and Start has it run as a timer job. Local
 * entries are merged afresh in each round, so one removed from the configuration drops out unless
 * the servers also name it.
 */
#include "funcs/monitored_refresh.h"

#include <algorithm>

#include "grpc/heartbeat_calls.h"
#include "log/log.h"

namespace agent::funcs {
namespace {

// Appends `item` unless `same` finds an equal one, so the first entry wins and order is kept. It
// scans the whole list for each item, which suits short lists.
template <typename T, typename Same>
void appendNew(std::vector<T>& into, const T& item, Same same) {
  if (std::none_of(into.begin(), into.end(), [&](const T& have) { return same(have, item); })) {
    into.push_back(item);
  }
}

MonitoredLists merged(const MonitoredLists& served, const config::MonitorSection& local) {
  MonitoredLists out;
  // Name and type together identify a process: the same name with types 1 and 2 gives two entries.
  auto sameProcess = [](const MonitorProcess& a, const MonitorProcess& b) {
    return a.ProcessName == b.ProcessName && a.ProcessType == b.ProcessType;
  };
  // Served entries go through appendNew too, which also drops duplicates within the served list.
  for (const MonitorProcess& p : served.MonitorProcesses) appendNew(out.MonitorProcesses, p, sameProcess);
  for (const config::MonitorProcessConf& p : local.processes) {
    appendNew(out.MonitorProcesses, MonitorProcess{.ProcessName = p.name, .ProcessType = p.type}, sameProcess);
  }
  auto samePort = [](uint32_t a, uint32_t b) { return a == b; };
  for (uint32_t port : served.Ports) appendNew(out.Ports, port, samePort);
  for (uint32_t port : local.ports) appendNew(out.Ports, port, samePort);
  return out;
}

std::vector<config::KlogConf> mergedKeywords(const std::vector<config::KlogConf>& served,
                                             const std::vector<config::MonitorKlogConf>& local) {
  std::vector<config::KlogConf> out;
  // Only the pattern is compared. When both sides have the same Name, the served row stays and the
  // local ShortName is dropped.
  auto sameName = [](const config::KlogConf& a, const config::KlogConf& b) { return a.Name == b.Name; };
  for (const config::KlogConf& row : served) appendNew(out, row, sameName);
  for (const config::MonitorKlogConf& row : local) {
    config::KlogConf conf;
    conf.Name = row.name;
    conf.ShortName = row.shortname;
    appendNew(out, conf, sameName);
  }
  return out;
}

}  // namespace

MonitoredFetchers HeartbeatFetchers(grpc::HeartbeatClient& hbs, const config::Source& config) {
  // The closures hold references to `hbs` and `config`, so both must outlive the fetchers. The ip
  // is looked up at each call, so a changed one is used from the next fetch on.
  return MonitoredFetchers{
      .items = [&hbs, &config]() -> Result<MonitoredLists> {
        Result<orvane3::MonitorItemsResponse> rsp = hbs.MinePlugins(config.Get()->ip);
        if (!rsp.ok()) return rsp.error();
        MonitoredLists lists;
        for (const orvane3::MonitorProcess& p : rsp.value().monitorprocesses()) {
          lists.MonitorProcesses.push_back({.ProcessName = p.processname(), .ProcessType = p.processtype()});
        }
        lists.Ports.assign(rsp.value().monitorports().begin(), rsp.value().monitorports().end());
        return lists;
      },
      .keywords = [&hbs, &config]() -> Result<std::vector<config::KlogConf>> {
        Result<orvane3::KernelLogConfResponse> rsp = hbs.MineKernelLogKeywords(config.Get()->ip);
        if (!rsp.ok()) return rsp.error();
        return grpc::formatKlogResponse(rsp.value()).Items;
      },
  };
}

MonitoredRefresh::MonitoredRefresh(MonitoredFetchers fetch, const config::Source& config, MonitoredListsSource& lists,
                                   config::KlogConfCache& klog)
    : fetch_(std::move(fetch)), config_(config), lists_(lists), klog_(klog) {}

// The served members are changed here without a lock, so two calls must not overlap.
void MonitoredRefresh::RefreshOnce() {
  // The two fetches are independent: if this one fails, the keywords are still refreshed, and the
  // merge below runs either way with what was last served.
  if (Result<MonitoredLists> items = fetch_.items(); items.ok()) {
    servedLists_ = std::move(items).value();
  } else {
    log::ERRORF("[funcs][MonitoredRefresh] fetch monitor items failed, keep the last lists: %s",
                items.error().message.c_str());
  }
  if (Result<std::vector<config::KlogConf>> keywords = fetch_.keywords(); keywords.ok()) {
    servedKeywords_ = std::move(keywords).value();
  } else {
    log::ERRORF("[funcs][MonitoredRefresh] fetch kernel log keywords failed, keep the last keywords: %s",
                keywords.error().message.c_str());
  }

  // Held in a variable so that the configuration stays in hand while `local` refers into it.
  const auto cfg = config_.Get();
  const config::MonitorSection& local = cfg->Monitor();
  lists_.Set(merged(servedLists_, local));
  std::vector<config::KlogConf> rows = mergedKeywords(servedKeywords_, local.klog);
  // Noted before the rows are moved away on the next line.
  const bool any = !rows.empty();
  klog_.SetItems(std::move(rows));
  // The rows are set before the flag, so a thread woken by it finds them in place. exchange
  // returns the old value, which limits the wake-up to the first round with rows; a later empty
  // set does not clear the flag.
  if (any && !klog_.KlogConfInited.exchange(true)) {
    klog_.KlogConfInited.notify_all();
  }
}

void MonitoredRefresh::Start(TimerService& timers, const Executor& run) {
  // The job captures `this`, so the object has to exist for as long as the job can run.
  AddPooledJob(timers, run, std::chrono::nanoseconds(0), [this]() -> std::optional<std::chrono::nanoseconds> {
    RefreshOnce();
    return kMonitoredRefreshPeriod;
  });
}

}  // namespace agent::funcs
