#pragma once

// The configuration check: everything start-up would refuse or trip over,
// found without starting any task, sending anything or leaving a file behind.

#include <iosfwd>
#include <string>

#include "common/result.h"

namespace agent {

// Whether `dir` is a directory the agent can write in, or one it can create:
// probed by creating and removing a temporary entry.
Status CheckWritableDir(const std::string& dir);

// Loads the file at `path` as start-up does and reports every finding, not
// only the first: values of the wrong type, keys that match nothing (with the
// nearest known key), values out of range, expressions of the black and white
// lists and kernel-log patterns that do not compile, spill and log
// directories that cannot be written; then the address the agent would use,
// as far as it is known without the network (nothing is dialled). Writes the
// findings and a summary to `out`. Returns the exit status: 0 when nothing is
// wrong, 1 otherwise.
int CheckConfig(const std::string& path, std::ostream& out);

}  // namespace agent
