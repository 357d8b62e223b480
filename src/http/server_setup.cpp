#include "http/server_setup.h"

#include "config/global_config.h"

namespace agent::http {

namespace {

constexpr int64_t kDefaultMaxBodyMb = 32;
// Above this the shift into bytes would overflow; nobody needs a larger body.
constexpr int64_t kLargestMaxBodyMb = int64_t{1} << 20;

}  // namespace

std::size_t MaxBodyBytes(const config::GlobalConfig& cfg) {
  int64_t mb = cfg.Http().max_body_mb;
  if (mb <= 0) mb = kDefaultMaxBodyMb;
  if (mb > kLargestMaxBodyMb) mb = kLargestMaxBodyMb;
  return static_cast<std::size_t>(mb) << 20;
}

std::string RelayIp(const config::GlobalConfig& cfg) {
  const std::string& ip = cfg.Http().relay_ip;
  return ip.empty() ? "192.168.101.1" : ip;
}

}  // namespace agent::http
