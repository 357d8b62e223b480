#pragma once

// The system's text for an error number, as every error message of the agent
// words it ("No such file or directory"): the same text std::strerror gives on
// glibc, without its shared buffer.

#include <string>
#include <system_error>

namespace agent {

inline std::string ErrnoText(int err) { return std::generic_category().message(err); }

}  // namespace agent
