/*
 * Assigns a key to one member of a consistent-hash ring: the constructor lays out sorted checksum
 * points, and Get finds the owner by binary search.
 */
#include "grpc/hash_ring.h"

#include <zlib.h>

#include <algorithm>

namespace agent::grpc {

uint32_t Crc32(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<uint32_t>(crc);
}

HashRing::HashRing(const std::set<std::string>& members) {
  points_.reserve(members.size() * kReplicas);
  for (const auto& member : members) {
    for (int i = 0; i < kReplicas; ++i) {
      points_.emplace_back(Crc32(std::to_string(i) + member), member);
    }
  }
  std::sort(points_.begin(), points_.end());
  // Pairs sort by point, then member, and unique keeps the first of equal points, so the smaller
  // member wins.
  points_.erase(
      std::unique(points_.begin(), points_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      points_.end());
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) {
    return Error{"empty hash ring"};
  }
  const uint32_t hash = Crc32(key);
  auto it = std::upper_bound(points_.begin(), points_.end(), hash,
                             [](uint32_t h, const auto& point) { return h < point.first; });
  // Past the highest point the ring wraps: with points 10 and 50, a checksum of 50 or 60 lands on
  // 10.
  if (it == points_.end()) {
    it = points_.begin();
  }
  return it->second;
}

}  // namespace agent::grpc
