// One line of "/var/log/messages" as the kernel-log follower reads it, with a
// fixed clock and zone so that a finding replays the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "funcs/kernel_log_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const agent::funcs::LocalZone zone{[] { return int64_t{1781000000}; },  // June 2026
                                            [](int64_t) { return int64_t{8 * 3600}; }};
  auto info = agent::funcs::analysisKlogString(std::string_view(reinterpret_cast<const char*>(data), size), zone);
  if (info && info->facility != "kernel") std::abort();
  return 0;
}
