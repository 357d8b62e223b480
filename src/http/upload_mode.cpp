#include "http/upload_mode.h"

#include <httplib.h>

#include "config/global_config.h"

namespace agent::http {
namespace {

// Shorter bodies cannot hold one push record.
constexpr size_t kShortestBody = 32;
// The client waits for the agent as long as the agent's own calls take; this
// is the longest wait the library can count (its poll time-out is an int of
// milliseconds).
constexpr time_t kNoTimeoutSeconds = 2'000'000;

}  // namespace

int Update(const config::GlobalConfig& cfg, const std::string& data, std::ostream& out) {
  if (data.size() < kShortestBody) {
    out << "invalid input " << data << "\n";
    return 1;
  }
  const int port = static_cast<int>(cfg.Http().listen_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(kNoTimeoutSeconds);
  client.set_write_timeout(kNoTimeoutSeconds);
  auto res = client.Post("/api/update", data, "application/json");
  if (!res) {
    out << "error: Post \"" << url << "\": " << httplib::to_string(res.error()) << "\n";
    return 1;
  }
  if (res->status != 200) {
    out << "error: " << res->body << "\n";
    return 1;
  }
  out << "success\n";
  return 0;
}

}  // namespace agent::http
