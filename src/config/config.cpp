/*
 * Holds the configuration as an immutable record behind an atomically swapped shared pointer; the
 * file path has its own mutex.
 */
#include "config/config.h"

namespace agent::config {

Source::Source() : current_(std::make_shared<const GlobalConfig>()) {}

Source::Source(GlobalConfig record) : current_(std::make_shared<const GlobalConfig>(std::move(record))) {}

void Source::Update(const std::function<void(GlobalConfig&)>& edit) {
  auto old = current_.load();
  for (;;) {
    auto next = std::make_shared<GlobalConfig>(*old);
    edit(*next);
    // On failure `old` becomes the current record and the edit is repeated on a fresh copy, so
    // `edit` may run more than once.
    if (current_.compare_exchange_weak(old, std::shared_ptr<const GlobalConfig>(std::move(next)))) {
      return;
    }
  }
}

std::string Source::ConfigFile() const {
  std::lock_guard<std::mutex> lock(pathMu_);
  return path_;
}

void Source::SetConfigFile(std::string path) {
  std::lock_guard<std::mutex> lock(pathMu_);
  path_ = std::move(path);
}

}  // namespace agent::config
