#pragma once

// The flush of the send queue's batch: up to three attempts at the primary
// cluster and, when one is configured, at the gray cluster, with random pauses
// between them; what cannot be delivered goes to the disk spill, or is dropped
// when resend is disabled. While a back-off window is open the batch is
// spilled without an attempt. A stopping agent gives up pauses and retries and
// spills the batch at once; without resend it leaves the batch to the stop.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/backoff.h"
#include "cache/delivery_env.h"
#include "cache/receive_data.h"
#include "cache/spill_writer.h"

namespace agent::cache {

class Flusher {
 public:
  Flusher(const DeliveryEnv& env, ReceiveData& queue, SpillWriter& spill, DeliveryState& state);

  // Appends one value to the batch; returns the new batch size.
  std::size_t appendData(MetricValuePtr metricValue);

  // Flushes the batch (holding its lock throughout) and then evaluates the
  // back-off.
  void sendData();

 private:
  struct Copy;

  // True when the copy was delivered.
  bool deliver(const Copy& copy, const Batch& items);
  void spill(const std::string& dir, const Batch& items, const char* why);

  const DeliveryEnv& env_;
  ReceiveData& queue_;
  SpillWriter& spill_;
  DeliveryState& state_;
};

}  // namespace agent::cache
