#pragma once

// Helpers shared by the name-service tests of this folder.

#include <cstdint>
#include <string>

#include "support/zk_server.h"

namespace agent::nameservice::test {

// A payload carrying `reserved` and a field this agent does not know.
inline std::string WithReservedAndUnknownFields(const std::string& ip, uint32_t port) {
  std::string payload = testing::NameNodePayload(ip, port);
  payload += std::string("\xA2\x01\x03", 3) + "abc";  // reserved (20), bytes
  payload += std::string("\x98\x06\x01", 3);          // field 99, varint 1
  return payload;
}

}  // namespace agent::nameservice::test
