#pragma once

#include <string>

namespace agent::grpc {

// A fresh random (version 4) UUID in canonical lower-case text form, 36
// characters; every request gets its own.
std::string NewSessionId();

}  // namespace agent::grpc
