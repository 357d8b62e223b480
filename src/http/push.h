#pragma once

// The push endpoints of the local API: "/api/update" forwards a list of
// numeric or textual values to the transfer cluster (and the numeric ones to
// the gray cluster), "/api/upload" checks a whole transfer request record by
// record and forwards it as it came. Neither queues, spills or retries: a
// push reaches the transfer server during the request or fails back to the
// caller.

#include <map>
#include <string>

#include "http/router.h"
#include "http/server_setup.h"

namespace agent::config {
class Source;
}  // namespace agent::config
namespace agent::metrics {
struct Stats;
}  // namespace agent::metrics
namespace agent::grpc {
class TransferClient;
}  // namespace agent::grpc

namespace agent::http {

struct PushDeps {
  const config::Source* config = nullptr;
  // Where refused uploads are counted.
  metrics::Stats* stats = nullptr;
  grpc::TransferClient* transfer = nullptr;
};

// Registers POST "/api/update" and POST "/api/upload".
void RegisterPushRoutes(Router& router, const PushDeps& deps);

// The answers to a body over the size bound, by path: "/api/upload" answers
// and counts it as an unreadable body, "/api/update" answers 400 with a text.
std::map<std::string, OversizeAnswer> PushOversizeAnswers(const PushDeps& deps);

}  // namespace agent::http
