#pragma once

// "/status/data": what the status page shows a person debugging one host, as
// one JSON object: the agent's version and address, the servers it uses, each
// collector group's latest cycle, the send queue, each cluster's back-off
// window and spill backlog, the delivery totals, the host's latest readings
// and the last hour of the delivery path and the host by minute.

#include <string>

#include "http/deps.h"

namespace agent::http {

// The object at the deps' clock's current time.
std::string StatusDataJson(const HttpDeps& deps);

}  // namespace agent::http
