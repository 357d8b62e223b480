// The text of /proc/stat: the CPU lines and counters, and the boot time that
// the process reader takes from the same file. Then two readings (see
// two_readings.h) through the CPU collector's shares, pushed as the history
// task does: first, second, first again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "funcs/cpu.h"
#include "metrics/gauges.h"
#include "sys/proc_stat.h"
#include "sys/process.h"
#include "two_readings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::metrics::Gauges gauges;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::sys::ParseProcStat(text);
  agent::sys::ParseBootTime(text);

  const auto [first, second] = agent::fuzz::SplitReadings(text);
  agent::funcs::CpuHistory history;
  for (std::string_view reading : {first, second, first}) {
    history.Push(agent::sys::ParseProcStat(reading));
    if (agent::funcs::CollectResult values = history.CpuMetrics(gauges)) agent::fuzz::RequireFinite(*values);
  }
  return 0;
}
