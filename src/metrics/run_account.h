#pragma once

// The account of a run's values, written once at the stop, when the
// statistics route is gone: what the collectors produced and the send queue
// took, and where those values went. Whoever checks a run for lost values
// reads it off the process log after the end.

#include <cstdint>
#include <string>

#include "metrics/stats.h"

namespace agent::metrics {

// What lost values add up to, in the record's counters.
int64_t LostValues(const Stats& s);

// "values of this run: P produced, Q queued, D delivered (resent and pushed
// included), S spilled, L lost (...), U undecodable spill lines", where
// `queued` is the send queue's count of values put. Values deleted by
// retention count as lost ("expired"), whichever run spilled them.
std::string RunAccount(const Stats& s, uint64_t queued);

}  // namespace agent::metrics
