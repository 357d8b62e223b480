#pragma once

// The consistent-hash ring that keeps an agent on the same heartbeat server
// while the set of servers is unchanged, and moves only the agents of a server
// that leaves.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace agent::grpc {

// CRC-32 (IEEE polynomial) of `text`.
uint32_t Crc32(std::string_view text);

class HashRing {
 public:
  static constexpr int kReplicas = 20;

  // Places every member kReplicas times, at the checksums of the replica number
  // in decimal followed by the member ("0" + member ... "19" + member).
  explicit HashRing(const std::set<std::string>& members);

  // The member owning the first point strictly above the checksum of `key`,
  // else the lowest point; an error on an empty ring.
  Result<std::string> Get(std::string_view key) const;

 private:
  // Sorted by point; when two members hash to the same point the smaller member
  // keeps it, so the ring does not depend on the order members were listed in.
  std::vector<std::pair<uint32_t, std::string>> points_;
};

}  // namespace agent::grpc
