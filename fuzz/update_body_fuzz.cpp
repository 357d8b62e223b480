// The "/api/update" body decoder (also what the upload mode of the command
// line posts): a JSON list of numeric or textual records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/push_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::http::DecodePushBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
