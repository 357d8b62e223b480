// The text of /proc/stat: the CPU lines and counters, and the boot time that
// the process reader takes from the same file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/proc_stat.h"
#include "sys/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::sys::ParseProcStat(text);
  agent::sys::ParseBootTime(text);
  return 0;
}
