// The body a mini host posts to the relay's "/heartbeat": a heartbeat alive
// request in its JSON form. A request that decodes must also be written and
// read back as the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/json.h"
#include "proto/orvane3.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane3::HeartbeatAliveRequest request;
  if (!agent::proto::FromJson(std::string_view(reinterpret_cast<const char*>(data), size), request)) return 0;
  auto written = agent::proto::ToJson(request);
  orvane3::HeartbeatAliveRequest again;
  if (!written.ok() || !agent::proto::FromJson(written.value(), again) ||
      again.SerializeAsString() != request.SerializeAsString()) {
    std::abort();
  }
  return 0;
}
