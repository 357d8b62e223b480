#pragma once

// The one line a started agent writes on standard error once it knows its
// address: which build runs with which configuration, where its API listens
// and which ZooKeeper servers it asks. An operator reading a journal sees in
// it what `-t` would have told.

#include <string>

#include "config/global_config.h"

namespace agent {

// The listeners of the local API as the HTTP server binds them: the agent's
// address and 127.0.0.1 (once, when they are the same) at "listen_port";
// empty when the API is disabled.
std::string ApiListeners(const config::GlobalConfig& cfg);

// "[main] agent <version> (commit <short>), configuration <path>, address
// <ip>, api <listeners>, zk <servers>".
std::string StartupLine(const config::GlobalConfig& cfg, const std::string& configPath);

}  // namespace agent
