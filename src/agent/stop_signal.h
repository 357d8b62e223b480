#pragma once

#include <string>

namespace agent {

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread. Called before any
// thread starts, so every thread inherits the mask and only the signal wait
// receives them.
void BlockStopSignals();

// Waits for one of the stop signals and returns its descriptive name
// ("interrupt", "terminated", "quit").
std::string WaitForStopSignal();

}  // namespace agent
