#pragma once

// The process-wide configuration: the current record is read without locks by
// every task and replaced whole (load, reload) or value by value (run-time
// writes, copy-on-write), so a reader always sees one consistent record.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/global_config.h"

namespace agent::config {

// The current record; never null (an empty record before the first load).
std::shared_ptr<const GlobalConfig> Get();

// Replaces the current record as a whole.
void Set(std::shared_ptr<const GlobalConfig> record);

// Copies the current record, applies `edit` to the copy and publishes it;
// concurrent edits are never lost.
void Update(const std::function<void(GlobalConfig&)>& edit);

// Reads and decodes the file at `path` and makes it the current record; `flag`
// decides whether the success line goes to the process logger. Every failure
// (empty path, missing, unreadable or invalid file) ends the process with
// status 1 and a message on the process logger.
void LoadConfig(const std::string& path, bool flag);

// The path given to the last LoadConfig; the reload route loads it again.
std::string ConfigFile();

}  // namespace agent::config
