// The configuration file decoder: any bytes, as read from the file.
// Whatever decodes must come back through the writer of the configuration
// route as a text that decodes to the same record (the same text written
// again; the writer masks the token, so the records themselves may differ).
// The configuration check's decoding, which goes on past errors, must give
// the loader's verdict and message, and its value rules must hold on any
// record, a partly decoded one included.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_json.h"
#include "config/config_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = agent::config::ParseConfig(text);
  agent::config::DecodeFindings findings;
  auto checked = agent::config::ParseConfig(text, &findings);
  if (checked.ok() != record.ok()) std::abort();
  if (!record.ok() && checked.error().message != record.error().message) std::abort();
  if (findings.partial) agent::config::CheckValues(*findings.partial);
  if (!record.ok()) return 0;
  agent::config::CheckValues(record.value());
  const std::string written = agent::config::ToJson(record.value());
  auto again = agent::config::ParseConfig(written);
  if (!again.ok() || agent::config::ToJson(again.value()) != written) std::abort();
  return 0;
}
