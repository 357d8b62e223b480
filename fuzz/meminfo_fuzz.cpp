// The text of /proc/meminfo.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/meminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::sys::ParseMemInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
