// The configuration file decoder: any bytes, as read from the file.
// Whatever decodes must come back through the writer of the configuration
// route as a text that decodes to the same record (the same text written
// again; the writer masks the token, so the records themselves may differ).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = agent::config::ParseConfig(text);
  if (!record.ok()) return 0;
  const std::string written = agent::config::ToJson(record.value());
  auto again = agent::config::ParseConfig(written);
  if (!again.ok() || agent::config::ToJson(again.value()) != written) std::abort();
  return 0;
}
