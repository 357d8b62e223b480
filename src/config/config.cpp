#include "config/config.h"

#include <atomic>

namespace agent::config {
namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& Current() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> current{std::make_shared<const GlobalConfig>()};
  return current;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Get() { return Current().load(); }

void Set(std::shared_ptr<const GlobalConfig> record) { Current().store(std::move(record)); }

void Update(const std::function<void(GlobalConfig&)>& edit) {
  auto& current = Current();
  auto old = current.load();
  for (;;) {
    auto next = std::make_shared<GlobalConfig>(*old);
    edit(*next);
    if (current.compare_exchange_weak(old, std::shared_ptr<const GlobalConfig>(std::move(next)))) {
      return;
    }
  }
}

}  // namespace agent::config
