#pragma once

// Which processes of the host a monitored process record stands for.

#include <string>
#include <vector>

#include "common/result.h"
#include "funcs/monitored_lists.h"
#include "sys/process.h"

namespace agent::funcs {

// The name of a `ProcessType`: 1 "cmd", 2 "arg", anything else "".
std::string ProcessTypeName(int32_t type);

// The processes of `procs` that `monitorProcess` matches, in list order:
// type "cmd" compares the base name of the first argument with the name,
// type "arg" looks for the name within the other arguments joined by blanks.
// A process that ended meanwhile is skipped; any other read error fails the
// whole match.
Result<std::vector<sys::Process>> getInfoByProcName(const MonitorProcess& monitorProcess,
                                                    const std::vector<sys::Process>& procs);

// The last element of a command path: trailing "/" removed, then the text
// after the last "/"; "" gives "." and a path of only "/" gives "/".
std::string CommandBase(const std::string& path);

}  // namespace agent::funcs
