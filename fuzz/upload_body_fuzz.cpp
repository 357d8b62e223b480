// The "/api/upload" body: a whole transfer request in its JSON form, whose
// records then go through the route's checks.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/push_answers.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane3::TransferRequest request;
  if (!agent::proto::FromJson(std::string_view(reinterpret_cast<const char*>(data), size), request)) return 0;
  for (const auto& record : request.metricvalues()) {
    agent::http::CheckRecord(record, agent::http::RecordChecks::kStrict);
    agent::http::CheckRecord(record, agent::http::RecordChecks::kRelay);
  }
  return 0;
}
