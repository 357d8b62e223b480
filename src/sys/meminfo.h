#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sys/host_paths.h"

namespace agent::sys {

// One reading of /proc/meminfo, in KiB as the kernel states them.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels that do not report it
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree
  uint64_t SwapFree = 0;
};

// Takes the wanted keys from lines of exactly "Key: number unit"; other lines
// and numbers that do not parse are skipped.
Mem ParseMemInfo(std::string_view text);

// Reads <procfs>/meminfo.
Result<Mem> MemInfo(const HostPaths& paths);

}  // namespace agent::sys
