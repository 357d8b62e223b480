#pragma once

// What "-V" and "--version" print, for an operator or a bug report: which
// build of the agent this is.

#include <string>

namespace agent {

// The version, the source commit, the build date (UTC) and the compiler,
// one per line.
std::string VersionText();

}  // namespace agent
