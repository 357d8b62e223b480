#pragma once

// The JSON form of the configuration record: decoding of the file and the
// writer behind the configuration route.

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/global_config.h"

namespace agent::config {

// Decodes a configuration file. Keys match without regard to letter case (an
// exact match wins over a case-folded one, a later key over an earlier one);
// unknown keys are ignored; null leaves a value zero and a section absent. A
// value of the wrong type makes the whole text invalid: the error names the key.
// Bytes that are not UTF-8 inside a key or a text value read as U+FFFD.
Result<GlobalConfig> ParseConfig(std::string_view text);

// The record as compact JSON: keys in the order of the file format, the plugin
// section under "Plugin", absent sections as null, the transfer token masked.
std::string ToJson(const GlobalConfig& record);

}  // namespace agent::config
