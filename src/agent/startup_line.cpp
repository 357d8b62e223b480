/*
 * Composes the start-up line from the configuration record; ApiListeners supplies its API part,
 * and an empty result from it is shown as "disabled".
 */
#include "agent/startup_line.h"

#include "cron/heartbeat.h"
#include "http/version.h"

namespace agent {
namespace {

// As many digits as a person compares.
constexpr size_t kShortCommit = 12;

}  // namespace

std::string ApiListeners(const config::GlobalConfig& cfg) {
  if (!cfg.Http().enabled) return "";
  const std::string port = std::to_string(cfg.Http().listen_port);
  std::string listeners = cfg.ip + ":" + port;
  if (cfg.ip != "127.0.0.1") listeners += " 127.0.0.1:" + port;
  if (cfg.Http().listen_port == 0) listeners += " (any free port)";
  return listeners;
}

std::string StartupLine(const config::GlobalConfig& cfg, const std::string& configPath) {
  const std::string api = ApiListeners(cfg);
  return std::string("[main] agent ") + cron::kAgentVersion + " (commit " +
         std::string(http::CommitNo()).substr(0, kShortCommit) + "), configuration " + configPath + ", address " +
         cfg.ip + ", api " + (api.empty() ? "disabled" : api) + ", zk " + (cfg.zk.empty() ? "not set" : cfg.zk);
}

}  // namespace agent
