#include "grpc/counters.h"

#include "funcs/gauges.h"

namespace agent::grpc {

void NoteTransferConnCreated() {
  const int64_t count = TransferCreateGrpcConnections.fetch_add(1) + 1;
  funcs::TransferConnCreateNums().Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(count));
}

void NoteHbsConnCreated() {
  const int64_t count = HbsCreateGrpcConnections.fetch_add(1) + 1;
  funcs::HbsConnCreateNums().Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(count));
}

}  // namespace agent::grpc
