/*
 * Reloads the configuration through TryLoadConfig and, only when that succeeds, hands the new log
 * settings to the caller's callback.
 */
#include "config/reload.h"

#include "log/log.h"

namespace agent::config {

Status ReloadConfig(Source& source, const std::string& tag, const std::function<void(const LogSection&)>& reopenLog) {
  Status loaded = TryLoadConfig(source, source.ConfigFile(), true);
  if (!loaded.ok()) {
    // The running configuration stays in force.
    log::ERROR(tag + " reload config failed, configuration kept:", loaded.error().message);
    return loaded;
  }
  // A copy, so the settings stay valid for the callback even if the record is replaced meanwhile.
  const LogSection logCfg = source.Get()->Log();
  log::INFO(tag + " reload config,set the loglevel to", logCfg.loglevel);
  if (reopenLog) {
    reopenLog(logCfg);
  }
  return {};
}

}  // namespace agent::config
