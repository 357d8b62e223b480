#pragma once

// Text forms of the wire messages.
//
// JSON: keys are the field names in declaration order, fields holding their
// zero value are left out, int64 fields are plain numbers, doubles the
// shortest text that reads back to the same value. The spill files, the push
// endpoints and the heartbeat log lines all use it, and the spill writes one
// line per value, so the writer of a single `MetricValue` is hand-made.
// Reading matches keys without regard to letter case and ignores unknown keys.
//
// Text: the single-line Protocol Buffers text format, only for people reading
// log lines.

#include <string>
#include <string_view>

#include "common/result.h"

namespace google::protobuf {
class Message;
}

namespace orvane3 {
class TransferRequest_MetricValue;
}

namespace agent::proto {

// Appends the JSON form of `value` to `out`. A value whose Value is not finite
// has no JSON form: returns false and leaves `out` as it was.
bool AppendJson(const orvane3::TransferRequest_MetricValue& value, std::string& out);

// The JSON form of any message of the schema; an error when some double field
// holds a non-finite number.
Result<std::string> ToJson(const google::protobuf::Message& message);

// Fills `message` (cleared first) from its JSON form. Keys are matched without
// regard to case; unknown keys and null values are ignored; a value of the
// wrong JSON type, a number out of the field's range or text that is not JSON
// is an error, after which `message` is left cleared.
Status FromJson(std::string_view text, google::protobuf::Message& message);

// The single-line text form for log lines.
std::string ToText(const google::protobuf::Message& message);

}  // namespace agent::proto
