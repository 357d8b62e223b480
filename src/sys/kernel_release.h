#pragma once

// The running kernel's release text (uname), recorded once at start-up while
// the disk sampler may already read it: published whole, so a reader sees
// either the empty text or the complete release.

#include <atomic>
#include <memory>
#include <string>

namespace agent::sys {

class KernelRelease {
 public:
  std::string Get() const { return *current_.load(); }
  void Set(std::string release) { current_.store(std::make_shared<const std::string>(std::move(release))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> current_{std::make_shared<const std::string>()};
};

}  // namespace agent::sys
