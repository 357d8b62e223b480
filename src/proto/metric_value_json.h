#pragma once

// A reader made for the JSON form of one `MetricValue`, the line format of the
// spill files. It accepts and rejects exactly what the generic reader of
// proto/json.h does for this message (strict JSON, keys matched without regard
// to letter case, unknown keys ignored, null leaving a field as it is, the
// last of two identical keys winning at the place of the first, a byte order
// mark at the start) and fills the same fields, without building a document:
// the resender decodes every line of a backlog.

#include <string_view>

#include "common/result.h"

namespace orvane3 {
class TransferRequest_MetricValue;
}

namespace agent::proto {

// Fills `value` (cleared first) from its JSON form; on error `value` is left
// cleared.
Status MetricValueFromJson(std::string_view text, orvane3::TransferRequest_MetricValue& value);

}  // namespace agent::proto
