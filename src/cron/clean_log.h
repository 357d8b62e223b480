#pragma once

// Deletes old files of the agent log: files past the retention age, and all but
// the newest logtotalsize / logsize of the agent's own log files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/pooled_job.h"
#include "common/timer_service.h"
#include "config/config.h"

namespace agent::cron {

// Where a log file stands in the sequence the log writes: its date digits,
// then its index within the run of files.
struct LogFileRank {
  uint64_t date = 0;
  uint64_t index = 0;
  auto operator<=>(const LogFileRank&) const = default;
};

// The rank of `name` when it is `prefix`, eight date digits, a decimal index
// and `suffix`; nothing for every other name.
std::optional<LogFileRank> ParseLogFileName(std::string_view name, std::string_view prefix, std::string_view suffix);

// One cleaning pass over log.logdir with the settings of the current
// configuration; failures are logged and end the pass.
void CleanLogPass(config::Source& config, Clock& clock);

// The cleaning task started once at start-up: a pass at once, then one 600
// seconds after each pass has ended, each run by `run` when `timers` says.
void CleanLog(config::Source& config, TimerService& timers, const Executor& run);

}  // namespace agent::cron
