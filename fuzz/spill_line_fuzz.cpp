// One line of a spill file, as the resender decodes it. A value that decodes
// must also survive the spill writer's encoding: written again and read back
// it is the same value, or the resender would deliver something else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace {

using Value = orvane3::TransferRequest_MetricValue;

bool same(const Value& a, const Value& b) {
  // Compared field by field: -0 and 0 are the same number, and the writer
  // leaves either out.
  return a.metric() == b.metric() && a.endpoint() == b.endpoint() && a.tags() == b.tags() && a.value() == b.value() &&
         a.timestamp() == b.timestamp() && a.metrictype() == b.metrictype() && a.frequency() == b.frequency();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Value value;
  if (!agent::proto::FromJson(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  std::string line;
  if (!agent::proto::AppendJson(value, line)) std::abort();  // the reader takes finite numbers only
  Value again;
  if (!agent::proto::FromJson(line, again) || !same(value, again)) std::abort();
  return 0;
}
