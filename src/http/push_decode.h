#pragma once

// Decoding of an "/api/update" body: a JSON list of records whose values are
// either all numbers or all texts.

#include <string_view>
#include <variant>
#include <vector>

#include "metrics/metric_value.h"
#include "proto/orvane3.pb.h"

namespace agent::http {

using TextValue = orvane3::TransferStringRequest_MetricValue;

// Why a body was not decoded.
enum class PushDecodeError {
  // Some values are numbers and some texts.
  kMixedValues,
  // Anything else: not JSON, not a list, a wrong type in another key.
  kBadBody,
};

using PushRecords = std::variant<std::vector<MetricValuePtr>, std::vector<TextValue>, PushDecodeError>;

// Decodes the body as numeric records; when the first thing that fails is a
// record whose "Value" is a JSON string, decodes it again as textual records.
// Keys are matched without regard to case and unknown keys are ignored.
PushRecords DecodePushBody(std::string_view body);

}  // namespace agent::http
