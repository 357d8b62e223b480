// The text of /proc/mounts, and each mount point unescaped as the
// filesystem collector does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& line : agent::sys::ParseMounts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    agent::sys::UnescapeMountPath(line.mountPoint);
  }
  return 0;
}
