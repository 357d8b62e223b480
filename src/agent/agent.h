#pragma once

namespace agent {

// The agent's entry: command line, start-up sequence, signal wait. Returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace agent
