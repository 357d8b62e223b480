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

}  // namespace agent::config
