/*
 * Picks seven figures out of /proc/meminfo by matching each line's first word against a table of
 * keys and field pointers, then derives the used swap from two of them.
 */
#include "sys/meminfo.h"

#include <array>
#include <utility>

#include "common/file.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  const std::array<std::pair<std::string_view, uint64_t*>, 7> want = {{
      {"Buffers:", &mem.Buffers},
      {"Cached:", &mem.Cached},
      {"MemTotal:", &mem.MemTotal},
      {"MemFree:", &mem.MemFree},
      {"MemAvailable:", &mem.MemAvailable},
      {"SwapTotal:", &mem.SwapTotal},
      {"SwapFree:", &mem.SwapFree},
  }};
  for (std::string_view line : Lines(text)) {
    std::vector<std::string_view> words = Fields(line);
    // "MemTotal: 16384 kB" has three words; a count without a unit, such as "HugePages_Total: 0",
    // has two and is passed over.
    if (words.size() != 3) {
      continue;
    }
    for (const auto& [key, field] : want) {
      // The whole word must match, so "SwapCached:" is not taken for "Cached:".
      if (words[0] != key) {
        continue;
      }
      Result<uint64_t> value = ParseUint(words[1]);
      // On a failed parse the field keeps its earlier value, 0 unless the key was already read.
      if (value.ok()) {
        *field = value.value();
      }
      break;
    }
  }
  // A swap total below its free part would wrap around to an absurd size.
  mem.SwapUsed = mem.SwapTotal > mem.SwapFree ? mem.SwapTotal - mem.SwapFree : 0;
  return mem;
}

Result<Mem> MemInfo(const HostPaths& paths) {
  Result<std::string> text = file::ToString(paths.Proc("meminfo"));
  if (!text.ok()) {
    return text.error();
  }
  return ParseMemInfo(text.value());
}

}  // namespace agent::sys
