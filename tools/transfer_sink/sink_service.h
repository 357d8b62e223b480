#pragma once

// The sink's answers to both services of the schema: transfer batches are
// counted and acknowledged, heartbeat calls answered from the configured items
// and keywords. Every request is recorded before it is answered, and with a
// summary every accepted batch is also told there.

#include <chrono>
#include <string>

#include "behaviour.h"
#include "options.h"
#include "proto/orvane3.grpc.pb.h"
#include "recorder.h"
#include "summary.h"

namespace agent::sink {

class SinkService final : public orvane3::Transfer::Service, public orvane3::HeartBeater::Service {
 public:
  // `summary` is null when no summary is printed.
  SinkService(const Options& options, Recorder& recorder, BatchSummary* summary,
              orvane3::MonitorItemsResponse monitorItems, orvane3::KernelLogConfResponse klog);

  ::grpc::Status Update(::grpc::ServerContext* ctx, const orvane3::TransferRequest* req,
                        orvane3::TransferResponse* rsp) override;
  ::grpc::Status StringUpdate(::grpc::ServerContext* ctx, const orvane3::TransferStringRequest* req,
                              orvane3::TransferStringResponse* rsp) override;
  ::grpc::Status HeartbeatAlive(::grpc::ServerContext* ctx, const orvane3::HeartbeatAliveRequest* req,
                                orvane3::HeartbeatAliveResponse* rsp) override;
  ::grpc::Status ReportVersion(::grpc::ServerContext* ctx, const orvane3::ReportVersionRequest* req,
                               orvane3::ReportVersionResponse* rsp) override;
  ::grpc::Status MonitorItems(::grpc::ServerContext* ctx, const orvane3::MonitorItemsRequest* req,
                              orvane3::MonitorItemsResponse* rsp) override;
  ::grpc::Status KernelLogConf(::grpc::ServerContext* ctx, const orvane3::KernelLogConfRequest* req,
                               orvane3::KernelLogConfResponse* rsp) override;

 private:
  // Stalls as told; an error status when the call is to fail.
  ::grpc::Status decide(const std::string& method) const;
  ::grpc::Status checkToken(const std::string& token) const;

  const Options& options_;
  Recorder& recorder_;
  BatchSummary* summary_;
  Behaviour behaviour_;
  const orvane3::MonitorItemsResponse monitorItems_;
  const orvane3::KernelLogConfResponse klog_;
};

}  // namespace agent::sink
