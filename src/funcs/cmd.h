#pragma once

// Shell commands for the collectors that read other programs' output.

#include <chrono>
#include <string>

#include "common/result.h"
#include "plugins/command.h"

namespace agent::funcs {

// Runs `cmdStr` through plugins::Command::Shell with a time-out and returns its
// standard output. A time-out fails even when the kill succeeded, since the
// output is then incomplete; so does a pipeline any stage of which failed.
Result<std::string> getCmdOutBytes(const std::string& cmdStr, std::chrono::milliseconds timeout = plugins::kCmdTimeout);

}  // namespace agent::funcs
