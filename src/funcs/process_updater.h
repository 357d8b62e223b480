#pragma once

// The look-up of the agent's companion updater process.

#include <string>

#include "common/result.h"
#include "sys/process_table.h"

namespace agent::funcs {

// The command line the updater runs under, as "pgrep -f" is asked for it.
inline constexpr const char* kUpdaterCommand = "agent-update/bin/agent-update";

// The process id, as text, of the one process of `snapshot` whose command
// line (arguments joined with blanks) contains kUpdaterCommand; fails with
// "process not exist" or "multiple process". The answer "pgrep -f" gives for
// the pattern, which holds no character a regular expression treats
// specially, without starting a program that reads every process again.
Result<std::string> getPid(const sys::ProcessSnapshot& snapshot);

// getPid on the table's recent reading; its error when it cannot be read.
Result<std::string> getPid(sys::ProcessTable& table);

}  // namespace agent::funcs
