#pragma once

// The one-shot mode: every collector group runs once and its values are
// printed in their wire JSON form instead of sent. Nothing is listened on or
// sent, and no ZooKeeper server is asked (unless the address must be detected
// through one).

#include <iosfwd>

#include "common/clock.h"
#include "config/config.h"
#include "config/local_ip.h"

namespace agent {

struct OnceDeps {
  // The pause between the two readings of the samplers that compare
  // readings, the time stamped on the values and the CPU window of the
  // agent's own CPU share.
  Clock* clock = &SystemClock();
  config::Dialer dial = config::DialLocalAddr;  // address detection, when `ip` is not configured
  std::ostream* out = nullptr;                  // one JSON line a value
  std::ostream* err = nullptr;                  // what went wrong, for the operator
};

// Builds the collector groups from the current record of `config` as start-up
// does, fills the monitored lists from its "monitor" section, takes a first
// reading of the CPU, disk and network samplers, pauses a second, takes the
// second (and the monitored processes' table), then runs every group once,
// stamping its values as the scheduler does. The kernel-log file is not
// followed (its progress file is the running agent's), so each keyword shows
// no match. Returns the exit status: 0.
int RunOnce(config::Source& config, const OnceDeps& deps);

}  // namespace agent
