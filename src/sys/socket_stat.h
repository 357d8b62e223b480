#pragma once

// TCP socket counts per state from "ss".

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::sys {

// State name to socket count; "ESTAB", "TIME-WAIT" and "CLOSE-WAIT" are always
// present.
using SocketStates = std::map<std::string, double>;

// The pipeline behind SocketStatSummary: one "STATE count" line per state.
inline constexpr const char* kSocketStatCmd = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// Counts from the pipeline's output lines; a count that is not a number reads
// as 0, a counted state without a count is ignored.
SocketStates ParseSocketStatSummary(std::string_view out);

// Runs kSocketStatCmd with the time-out plugins::kCmdTimeout. A missing or
// failing "ss" fails the reading, though "awk" behind it ends well. After a
// time-out whose kill succeeded the counts come from the output received until
// then.
Result<SocketStates> SocketStatSummary();

// SocketStatSummary with another command text and time-out.
Result<SocketStates> SocketStatSummaryWith(const std::string& cmdText, std::chrono::milliseconds timeout);

}  // namespace agent::sys
