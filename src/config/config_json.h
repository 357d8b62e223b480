#pragma once

// The JSON form of the configuration record: decoding of the file and the
// writer behind the configuration route.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/global_config.h"

namespace agent::config {

// A key of the file that matches no key of its object, which the loader
// ignores; most often a misspelt one.
struct UnknownKey {
  std::string section;     // the object's key path, e.g. "\"transfer\"", empty at the top
  std::string key;         // as written in the file
  std::string suggestion;  // the nearest key known there, empty when none is near
};

// What a configuration check wants to know beyond the first error.
struct DecodeFindings {
  std::vector<std::string> errors;  // every value of the wrong type, each naming its key
  std::vector<UnknownKey> unknownKeys;
  // When a value had the wrong type: the record with that value left empty,
  // so the check can look at the others.
  std::optional<GlobalConfig> partial;
};

// Decodes a configuration file. Keys match without regard to letter case (an
// exact match wins over a case-folded one, a later key over an earlier one);
// unknown keys are ignored; null leaves a value zero and a section absent. A
// value of the wrong type makes the whole text invalid: the error names the key.
// Bytes that are not UTF-8 inside a key or a text value read as U+FFFD.
// With `findings`, decoding goes on past a value of the wrong type and every
// such error and every unknown key are added there; the result is the same.
Result<GlobalConfig> ParseConfig(std::string_view text, DecodeFindings* findings = nullptr);

// The record as compact JSON: keys in the order of the file format, the plugin
// section under "Plugin", absent sections as null, the transfer token masked.
std::string ToJson(const GlobalConfig& record);

}  // namespace agent::config
