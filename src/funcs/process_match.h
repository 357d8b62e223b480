#pragma once

// Which processes of the host each monitored process record stands for.

#include <string>
#include <vector>

#include "common/result.h"
#include "funcs/monitored_lists.h"
#include "sys/process_table.h"

namespace agent::funcs {

// The name of a `ProcessType`: 1 "cmd", 2 "arg", anything else "".
std::string ProcessTypeName(int32_t type);

// The processes of `snapshot` that each record of `monitored` matches, one
// list per record in the same order, each list in ascending pid: type "cmd"
// compares the base name of the first argument with the name, type "arg"
// looks for the name within the other arguments joined by blanks. A process
// that ended before its command line was read is skipped (logged); any other
// unreadable command line fails the matching of every record, since each
// record's answer depends on that process.
//
// One pass over the processes serves every record: the command names are
// looked up in a table of the "cmd" names, and the arguments are searched for
// all "arg" names at once, so the cost grows with processes plus names, not
// with their product.
Result<std::vector<std::vector<const sys::ProcessRow*>>> getInfoByProcName(
    const std::vector<MonitorProcess>& monitored, const sys::ProcessSnapshot& snapshot);

// The last element of a command path: trailing "/" removed, then the text
// after the last "/"; "" gives "." and a path of only "/" gives "/".
std::string CommandBase(const std::string& path);

}  // namespace agent::funcs
