// The text of /proc/meminfo, and the memory collector's values of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "funcs/mem.h"
#include "metrics/gauges.h"
#include "sys/meminfo.h"
#include "two_readings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::metrics::Gauges gauges;
  const agent::sys::Mem mem = agent::sys::ParseMemInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  agent::fuzz::RequireFinite(agent::funcs::MemValues(mem, gauges));
  return 0;
}
