// The per-process files of the process reader: the same bytes as
// /proc/PID/stat (state, parent, times), /proc/PID/cmdline and /proc/PID/statm.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::sys::ParsePidStat(text);
  agent::sys::ParseCmdline(text);
  agent::sys::ParseStatmResident(text);
  return 0;
}
