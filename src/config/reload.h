#pragma once

// The reload of the running agent's configuration, whoever asks for it (the
// "/api/reload" route, SIGHUP): the file of the last load is read again and
// replaces the running record whole; the agent log follows the new log
// settings.

#include <functional>
#include <string>

#include "common/result.h"
#include "config/config.h"

namespace agent::config {

// Loads source.ConfigFile() into `source`. A failure keeps the running record
// and returns the loader's message, logged at error level under `tag` (the
// caller's bracketed tags); on success the new log level is logged under
// `tag` and `reopenLog` (when set) gets the new log settings.
Status ReloadConfig(Source& source, const std::string& tag, const std::function<void(const LogSection&)>& reopenLog);

}  // namespace agent::config
