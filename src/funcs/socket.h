#pragma once

#include <chrono>
#include <string>

#include "funcs/collector.h"

namespace agent::funcs {

// Established, time-wait and close-wait TCP socket counts; all three are sent
// even when a state has no socket.
CollectResult SocketStatSummaryMetrics();
// The same over another command text and time-out.
CollectResult SocketStatSummaryMetricsWith(const std::string& cmdText, std::chrono::milliseconds timeout);

}  // namespace agent::funcs
