// The payload of a service node's child in ZooKeeper: a NameNodeContent in
// the Protocol Buffers wire format. A record that decodes has its address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nameservice/name_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = agent::nameservice::DecodeNameNode(std::string(reinterpret_cast<const char*>(data), size));
  if (record.ok() && (!record.value()->has_ip() || !record.value()->has_port())) std::abort();
  return 0;
}
