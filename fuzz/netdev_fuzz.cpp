// The text of /proc/net/dev, read for every interface and for a prefix
// list, and the same bytes as the text of a sysfs "speed" file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/netdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kPrefixes{"eth", "bond"};
  agent::sys::ParseNetDev(text, {});
  for (const auto& netIf : agent::sys::ParseNetDev(text, kPrefixes)) {
    agent::sys::LinkPercent(netIf.InBytes, 1000);
  }
  if (auto speed = agent::sys::ParseLinkSpeed(text)) {
    agent::sys::LinkPercent(int64_t{1} << 40, *speed);
  }
  return 0;
}
