/*
 * Creates the process's gauges on first use and mirrors each pool's count of new connections into
 * its gauge.
 */
#include "grpc/counters.h"

#include "metrics/gauges.h"

namespace agent::grpc {

metrics::Gauges& ProcessGauges() {
  // Never destroyed: tasks still set gauges while the process exits.
  static auto* gauges = new metrics::Gauges();
  return *gauges;
}

void NoteTransferConnCreated() {
  // fetch_add returns the count before the addition, so + 1 makes the first connection show as 1.
  const int64_t count = TransferCreateGrpcConnections.fetch_add(1) + 1;
  ProcessGauges().TransferConnCreateNums().Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(count));
}

void NoteHbsConnCreated() {
  const int64_t count = HbsCreateGrpcConnections.fetch_add(1) + 1;
  ProcessGauges().HbsConnCreateNums().Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(count));
}

}  // namespace agent::grpc
