#pragma once

// The two tasks that keep the heartbeat servers informed about this agent: a
// numbered alive signal at a fixed pause, for ever, and one version report,
// retried every second until it succeeds.

#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "grpc/heartbeat_calls.h"
#include "proto/orvane3.pb.h"

namespace agent::cron {

// The version reported to the heartbeat servers (the text "-v" prints).
inline constexpr char kAgentVersion[] = "2.4.2";

// About one year of signals at the default pause; the count restarts after it.
inline constexpr int64_t kAliveCountLimit = 518399;

// Pause between alive signals when "heartbeat"."alive_interval" is 0 or less.
inline constexpr int64_t kDefaultAliveIntervalSeconds = 60;

using AliveSender = std::function<Result<orvane3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;
using VersionReporter = std::function<Status(const std::string& ip, const std::string& version)>;

// Task bodies for start-up: UpdateHeartbeatAlive never returns; ReportVersion
// returns after the first successful report.
void UpdateHeartbeatAlive(const config::Source& config, grpc::HeartbeatClient& hbs);
void ReportVersion(const config::Source& config, grpc::HeartbeatClient& hbs);

// The same loops with their collaborators handed in. `stop` (may be empty) is
// checked before every pause; the loops return when it says so.
void RunAliveSignals(const config::Source& config, Clock& clock, const AliveSender& send,
                     const std::function<bool()>& stop);
void RunVersionReport(const config::Source& config, Clock& clock, const VersionReporter& report,
                      const std::function<bool()>& stop);

}  // namespace agent::cron
