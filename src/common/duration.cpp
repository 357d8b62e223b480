/*
 * Applies an upper bound to configured seconds; there is no lower bound.
 */
#include "common/duration.h"

namespace agent {

std::chrono::seconds ConfiguredSeconds(int64_t seconds) {
  if (seconds > kMaxConfiguredSeconds.count()) {
    return kMaxConfiguredSeconds;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace agent
