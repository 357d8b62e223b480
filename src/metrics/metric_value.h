#pragma once

// A collected sample is the wire record itself, shared by reference from the
// collector through the send queue into a request or a spill file. Declared
// forward, so that only the code that builds or encodes a value includes the
// generated wire header.

#include <memory>

namespace orvane3 {
class TransferRequest_MetricValue;
}  // namespace orvane3

namespace agent {

using MetricValue = orvane3::TransferRequest_MetricValue;
using MetricValuePtr = std::shared_ptr<MetricValue>;

}  // namespace agent
