#pragma once

// The configuration check: everything start-up would refuse or trip over,
// found without starting any task, sending anything or leaving a file behind.

#include <iosfwd>
#include <string>

#include "common/result.h"
#include "config/local_ip.h"

namespace agent {

// Whether `dir` is a directory the agent can write in, or one it can create:
// probed by creating and removing a temporary entry.
Status CheckWritableDir(const std::string& dir);

// Loads the file at `path` as start-up does, compiles every expression of the
// black and white lists, checks the spill and log directories, finds the
// address the agent would use (`dial` reaches ZooKeeper when detection needs
// it) and writes the findings and a summary to `out`. Returns the exit
// status: 0 when nothing is wrong, 1 otherwise.
int CheckConfig(const std::string& path, std::ostream& out, const config::Dialer& dial = config::DialLocalAddr);

}  // namespace agent
