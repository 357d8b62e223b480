#pragma once

// The processes and ports the agent watches. The heartbeat servers (and the
// configuration's static lists) fill them at run time; the collectors read a
// snapshot per run, so a refresh never changes a list under a running cycle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agent::funcs {

// One monitored process: `ProcessType` 1 matches the command's name ("cmd"),
// 2 a text within its arguments ("arg").
struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;
};

struct MonitoredLists {
  std::vector<MonitorProcess> MonitorProcesses;
  std::vector<uint32_t> Ports;
};

// The current lists, published whole: readers get either the old or the new
// record, never a mix. Empty until the first fill.
class MonitoredListsSource {
 public:
  MonitoredListsSource() : current_(std::make_shared<const MonitoredLists>()) {}

  std::shared_ptr<const MonitoredLists> Get() const { return current_.load(); }
  void Set(MonitoredLists lists) { current_.store(std::make_shared<const MonitoredLists>(std::move(lists))); }

 private:
  std::atomic<std::shared_ptr<const MonitoredLists>> current_;
};

}  // namespace agent::funcs
