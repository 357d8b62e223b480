// The text of /proc/loadavg.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/loadavg.h"

// Passes the input, not NUL-terminated, to ParseLoadAvg and drops the result; only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::sys::ParseLoadAvg(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
