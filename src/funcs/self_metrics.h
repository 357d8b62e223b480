#pragma once

// Collectors that report on the agent itself: whether its download address
// answers, its transfer retries and the volume of its spill directory.

#include <chrono>
#include <string>

#include "funcs/collector.h"

namespace agent::config {
class Source;
}  // namespace agent::config

namespace agent::metrics {
struct Stats;
}  // namespace agent::metrics

namespace agent::funcs {

inline constexpr std::chrono::milliseconds kAddrCheckTimeout{5000};

// Whether an HTTP GET of `wholePath` ("http://" or "https://" URL) gets any
// response within `limit`, all of it: name lookup, connect, TLS, redirects,
// answer. Runs curl in a child process.
bool CheckAddr(const std::string& wholePath, std::chrono::milliseconds limit = kAddrCheckTimeout);

// "sys.host.agent.addr.resolution": 0 when "Plugin"."wget" answers, else 1.
CollectResult AgentAddrResolution(const config::Source& config);

// "sys.host.agent.retry" and "sys.host.agent.gray.retry": the transfer retry
// counters as they are now.
CollectResult AgentRetry(const metrics::Stats& stats);

// The command that prints the size of `dir` in whole MiB; `dir` is quoted so
// that no character in it reaches the shell.
std::string SpillSizeCmd(const std::string& dir);

// "sys.host.filled.data.volume": the MiB of "resend"."datadir"; 0 when it does
// not exist or its size cannot be read.
CollectResult FilledDataMetrics(const config::Source& config);

}  // namespace agent::funcs
