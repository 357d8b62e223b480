#pragma once

// The agent's calls to the transfer servers. Each sends one batch in one unary
// call and reports success or failure; none retries by itself.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "metrics/metric_value.h"
#include "proto/orvane3.pb.h"

namespace agent::metrics {
class Gauges;
struct Stats;
}  // namespace agent::metrics

namespace agent::grpc {

// The result object of an upload: text keys to integers or texts; the HTTP
// layer answers it as the JSON body of a failed upload.
using UploadValue = std::variant<int64_t, std::string>;
using UploadResult = std::map<std::string, UploadValue>;

// Result codes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetConnectFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetSendFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

class GrpcCache;
struct Discovery;

class CancelSignal;

// The agent's client of the transfer servers: batches over the transfer pool,
// the gray copy, textual values and forwarded pushes. Counts what it delivers
// in the statistics record and the connections it creates in their gauge.
class TransferClient {
 public:
  TransferClient(const config::Source& config, GrpcCache& pool, std::shared_ptr<const Discovery> discovery,
                 metrics::Stats& stats, metrics::Gauges& gauges);
  ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // Sends a batch to the primary cluster over the transfer pool. `retry` is the
  // caller's attempt index; only attempt 0 logs the request. An empty batch is
  // a success without any call.
  Status Update(const std::vector<MetricValuePtr>& value, int retry);

  // Sends a batch to the gray cluster on a connection of its own.
  Status UpdateGary(const std::vector<MetricValuePtr>& value);

  // Cancels every batch call in flight, and every later one at once: a
  // stopping agent must not wait out a call's deadline before it spills the
  // batch.
  void CancelTransferCalls();

  // Sends textual values to the primary cluster on a connection of its own.
  Status StringUpdate(const std::vector<orvane3::TransferStringRequest_MetricValue>& value);

  // Forwards a pushed request to the primary (ThirdPartUpload) or the gray
  // (ThirdPartGaryUpload) cluster. A missing Ip or SessionId is filled in
  // place; the pusher's token is sent as it came and must not be empty.
  std::pair<Status, UploadResult> ThirdPartUpload(orvane3::TransferRequest& req, int retry);
  std::pair<Status, UploadResult> ThirdPartGaryUpload(orvane3::TransferRequest& req, int retry);

 private:
  struct UploadFlavour;
  std::pair<Status, UploadResult> upload(const UploadFlavour& f, orvane3::TransferRequest& req, int retry);
  std::string primaryAddr(const config::GlobalConfig& cfg) const;
  std::string grayAddr() const;

  const config::Source& config_;
  GrpcCache& pool_;
  const std::shared_ptr<const Discovery> discovery_;
  metrics::Stats& stats_;
  metrics::Gauges& gauges_;
  const std::unique_ptr<CancelSignal> cancel_;  // ends the batch calls at a stop
};

// JSON forms used in the log lines; every key is always present.
std::string formatTransferResponse(const orvane3::TransferResponse& rsp);
std::string formatTransferStringResponse(const orvane3::TransferStringResponse& rsp);
std::string formatTransferStringRequest(const orvane3::TransferStringRequest& req);

}  // namespace agent::grpc
