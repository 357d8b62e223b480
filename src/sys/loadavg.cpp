/*
 * Reads the load averages by splitting the file's text into words and converting the first three
 * in order; the first failure ends the parse with its error.
 */
#include "sys/loadavg.h"

#include "common/file.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  // "0.52 0.58 0.59 1/467 12345" gives five words, of which the last two are ignored.
  std::vector<std::string_view> words = Fields(TrimSpace(text));
  if (words.size() < 3) {
    return Error{"bad loadavg content: \"" + std::string(TrimSpace(text)) + "\""};
  }
  Loadavg load;
  double* fields[3] = {&load.Avg1min, &load.Avg5min, &load.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    Result<double> value = ParseFloat(words[i]);
    if (!value.ok()) {
      return value.error();
    }
    *fields[i] = value.value();
  }
  return load;
}

Result<Loadavg> LoadAvg(const HostPaths& paths) {
  Result<std::string> text = file::ToString(paths.Proc("loadavg"));
  if (!text.ok()) {
    return text.error();
  }
  return ParseLoadAvg(text.value());
}

}  // namespace agent::sys
