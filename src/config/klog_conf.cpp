/*
 * Hands out one process-wide keyword cache and one atomic flag, built on first use.
 */
#include "config/klog_conf.h"

namespace agent::config {

KlogConfCache& KlogConfPointer() {
  static KlogConfCache cache;
  return cache;
}

std::atomic<bool>& KlogConfInited() {
  static std::atomic<bool> inited{false};
  return inited;
}

}  // namespace agent::config
