// The payload of a service node's child in ZooKeeper: a NameNodeContent in
// the Protocol Buffers wire format. A record that decodes has its address;
// one that is usable joins into an address whose port is the record's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nameservice/instance_address.h"
#include "nameservice/name_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = agent::nameservice::DecodeNameNode(std::string(reinterpret_cast<const char*>(data), size));
  if (!record.ok()) return 0;
  if (!record.value()->has_ip() || !record.value()->has_port()) std::abort();
  if (!agent::nameservice::CheckUsable(*record.value()).ok()) return 0;
  const std::string joined = agent::nameservice::JoinHostPort(record.value()->ip(), record.value()->port());
  if (!joined.ends_with(":" + std::to_string(record.value()->port()))) std::abort();
  return 0;
}
