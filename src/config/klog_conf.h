#pragma once

// The kernel-log keyword rows: delivered by the heartbeat servers, matched
// against kernel-log lines by the kernel-log collector.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace agent::config {

// One keyword row; `Name` is the pattern.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// The keyword rows behind a reader-writer lock (the agent's `KlogConfPointer`),
// with the flag `KlogConfInited`, set once rows have been received.
class KlogConfCache {
 public:
  // A snapshot of the rows, in their order.
  std::vector<KlogConf> Items() const {
    std::shared_lock lock(mu_);
    return items_;
  }

  void SetItems(std::vector<KlogConf> items) {
    std::unique_lock lock(mu_);
    items_ = std::move(items);
  }

  std::atomic<bool> KlogConfInited{false};

 private:
  mutable std::shared_mutex mu_;
  std::vector<KlogConf> items_;
};

}  // namespace agent::config
