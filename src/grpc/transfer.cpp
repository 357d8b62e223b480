/*
 * Sends metric batches to the transfer servers, over a pooled connection in Update and over a
 * newly dialled one in the other calls. Each call looks up an address, gets a connection, builds
 * or completes the request, makes one unary call and closes the connection before it looks at the
 * outcome. ThirdPartUpload and ThirdPartGaryUpload both run through upload, steered by an
 * UploadFlavour. The calls of the Transfer/Update method share one CancelSignal, so a single
 * CancelTransferCalls reaches them all.
 */
#include "grpc/transfer.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "grpc/cancel_signal.h"
#include "grpc/discovery.h"
#include "grpc/grpc_cache.h"
#include "grpc/rpc.h"
#include "grpc/session_id.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/orvane3.pb.h"

namespace agent::grpc {
namespace {

// Used when "transfer"."timeout" is 0 or absent.
constexpr int64_t kDefaultTimeoutSeconds = 10;

using ordered_json = nlohmann::ordered_json;

// Server texts may hold anything; a log line must never throw on them.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Serves both response types, which offer the same five accessors. The ordered JSON type prints
// the keys in the order written here.
template <typename Response>
std::string formatResponse(const Response& rsp) {
  return dump(ordered_json{{"Total", rsp.total()},
                           {"Invalid", rsp.invalid()},
                           {"Latency", rsp.latency()},
                           {"Message", rsp.message()},
                           {"SessionId", rsp.sessionid()}});
}

// The agent's own request. Its values are the batch's shared records, lent to
// the request instead of copied (a 1000-value batch would otherwise be copied
// once per attempt); they are only read while lent, and taken back before the
// request goes away, so the request never frees them.
class AgentRequest {
 public:
  // The vector passed in must outlive this object, since its shared pointers remain the owners of
  // the records. Each construction makes a new session id, so every attempt of a batch carries its
  // own.
  AgentRequest(const config::GlobalConfig& cfg, const std::vector<MetricValuePtr>& value) {
    req_.set_ip(cfg.ip);
    req_.set_sessionid(NewSessionId());
    req_.set_token(cfg.Transfer().token);
    auto* values = req_.mutable_metricvalues();
    values->Reserve(static_cast<int>(value.size()));
    for (const auto& v : value) {
      // Stores the bare pointer without copying the record; the request now believes it owns it,
      // which the destructor has to undo.
      values->UnsafeArenaAddAllocated(v.get());
    }
  }
  ~AgentRequest() {
    auto* values = req_.mutable_metricvalues();
    // Runs before req_ is destroyed. With a null output array the pointers are just dropped from
    // the field; left in place, they would be deleted here and again by their shared pointers.
    values->UnsafeArenaExtractSubrange(0, values->size(), nullptr);
  }
  // A copy would hold deep copies of the records, and the destructor above would drop those
  // without freeing them.
  AgentRequest(const AgentRequest&) = delete;
  AgentRequest& operator=(const AgentRequest&) = delete;

  // Not const, because TextWithoutToken swaps the token out of the message while it prints and
  // then back in.
  orvane3::TransferRequest& get() { return req_; }

 private:
  orvane3::TransferRequest req_;
};

RpcStatus callUpdate(const CancelSignal& cancel, Channel& channel, const config::GlobalConfig& cfg,
                     const orvane3::TransferRequest& req, orvane3::TransferResponse& rsp) {
  // The time-out starts counting here, after lookup and connection set-up, so time spent on those
  // does not shorten the call. A configured 0 gives 10 seconds.
  return UnaryCall(channel, kTransferUpdate, req, rsp, DeadlineIn(cfg.Transfer().timeout, kDefaultTimeoutSeconds),
                   cancel.Fd());
}

// The result of closing is dropped on purpose: the caller reports its own outcome, which a failed
// close does not change.
void closeOneShot(ChannelPtr& channel) { (void)CloseChannel(channel); }

std::string pointsText(int64_t total, int64_t invalid) {
  // The casts match "%lld" whatever type int64_t stands for on the platform. Totals of 5 and 2
  // give "points total:5,invalid num:2".
  return log::Sprintf("points total:%lld,invalid num:%lld", static_cast<long long>(total),
                      static_cast<long long>(invalid));
}

}  // namespace

// Only discovery is shared in ownership; the configuration source, pool, statistics and gauges are
// kept as references and must outlive the client.
TransferClient::TransferClient(const config::Source& config, GrpcCache& pool,
                               std::shared_ptr<const Discovery> discovery, metrics::Stats& stats,
                               metrics::Gauges& gauges)
    : config_(config),
      pool_(pool),
      discovery_(std::move(discovery)),
      stats_(stats),
      gauges_(gauges),
      cancel_(std::make_unique<CancelSignal>()) {}

// Defined here and not in the header, where CancelSignal is only declared: the unique_ptr needs
// the complete type to delete it.
TransferClient::~TransferClient() = default;

// `transfer.addr` when set, else one instance of "transferns".
std::string TransferClient::primaryAddr(const config::GlobalConfig& cfg) const {
  if (!cfg.Transfer().addr.empty()) {
    return cfg.Transfer().addr;
  }
  return GetOneServiceAddr(*discovery_, kTransferName);
}

std::string TransferClient::grayAddr() const { return GetOneServiceAddr(*discovery_, kTransferGrayName); }

void TransferClient::CancelTransferCalls() { cancel_->Raise(); }

std::string formatTransferResponse(const orvane3::TransferResponse& rsp) { return formatResponse(rsp); }

std::string formatTransferStringResponse(const orvane3::TransferStringResponse& rsp) { return formatResponse(rsp); }

std::string formatTransferStringRequest(const orvane3::TransferStringRequest& req) {
  // Starts as an explicit array so that a request without values prints "[]" and not "null".
  ordered_json values = ordered_json::array();
  for (const auto& v : req.metricvalues()) {
    values.push_back(ordered_json{{"metric", v.metric()},
                                  {"endpoint", v.endpoint()},
                                  {"tags", v.tags()},
                                  {"value", v.value()},
                                  {"timestamp", v.timestamp()}});
  }
  // The token is deliberately not among the keys, as this text goes to the log.
  return dump(ordered_json{{"sessionid", req.sessionid()}, {"ip", req.ip()}, {"metricvalues", std::move(values)}});
}

Status TransferClient::Update(const std::vector<MetricValuePtr>& value, int retry) {
  if (value.empty()) {
    return {};
  }
  const auto cfg = config_.Get();
  const std::string addr = primaryAddr(*cfg);
  if (addr.empty()) {
    log::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return Error{"get transfer addr from zk failed"};
  }
  Checkout co = pool_.GetOneConn(addr);
  // A reused connection may lead to another server than the one looked up.
  const std::string used = co.addr.empty() ? addr : co.addr;
  // The status has to be checked before co.conn is used further down.
  if (!co.status) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", used.c_str(),
                co.status.error().message.c_str());
    return co.status;
  }
  if (co.isNewCreated) {
    // fetch_add returns the count before the addition, so the 1 is added again to make the first
    // connection show as 1. The gauge is set to the running total, not incremented.
    const int64_t created = stats_.TransferCreateGrpcConnections.fetch_add(1) + 1;
    gauges_.TransferConnCreateNums().Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(created));
  }
  AgentRequest req(*cfg, value);
  // The level is tested first because the text form of a whole batch is costly to build.
  if (retry == 0 && log::Enabled(log::kDebug)) {
    log::DEBUGF("[grpc][Update] request to transfer: %s,body: %s", used.c_str(), TextWithoutToken(req.get()).c_str());
  }
  orvane3::TransferResponse rsp;
  const RpcStatus st = callUpdate(*cancel_, *co.conn->C, *cfg, req.get(), rsp);
  // Closed before the status is examined, so a failed call gives up its connection just as a
  // successful one does.
  co.conn->Close();
  if (!st.ok()) {
    const std::string text = RpcErrorText(st);
    log::ERRORF("[grpc][Update] sender to transfer: %s failed: %s", used.c_str(), text.c_str());
    return Error{text};
  }
  // Counts the values sent, whatever number the server reports as invalid.
  stats_.TransferSuccessNum.fetch_add(static_cast<int64_t>(value.size()));
  metrics::RecordLatency(stats_.TransferCurrentLatency, stats_.TransferMaxLatency, rsp.latency());
  if (log::Enabled(log::kDebug)) {
    log::DEBUGF("[grpc][Update] response from transfer: %s,body: %s", used.c_str(),
                formatTransferResponse(rsp).c_str());
  }
  return {};
}

// Unlike Update, this has no shortcut for an empty batch, which goes out as a call like any other,
// and it leaves the statistics and the gauge untouched.
Status TransferClient::UpdateGary(const std::vector<MetricValuePtr>& value) {
  const auto cfg = config_.Get();
  const std::string addr = grayAddr();
  if (addr.empty()) {
    log::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return Error{"get UpdateGary addr from zk failed"};
  }
  auto channel = Dial(addr, DialKind::kOneShot);
  if (!channel) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", addr.c_str(),
                channel.error().message.c_str());
    return channel.error();
  }
  AgentRequest req(*cfg, value);
  if (log::Enabled(log::kInfo)) {
    log::INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", addr.c_str(),
               TextWithoutToken(req.get()).c_str());
  }
  orvane3::TransferResponse rsp;
  const RpcStatus st = callUpdate(*cancel_, *channel.value(), *cfg, req.get(), rsp);
  closeOneShot(channel.value());
  if (!st.ok()) {
    const std::string text = RpcErrorText(st);
    log::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", addr.c_str(), text.c_str());
    return Error{text};
  }
  log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", addr.c_str(),
             formatTransferResponse(rsp).c_str());
  return {};
}

Status TransferClient::StringUpdate(const std::vector<orvane3::TransferStringRequest_MetricValue>& value) {
  const auto cfg = config_.Get();
  const std::string addr = primaryAddr(*cfg);
  if (addr.empty()) {
    log::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return Error{"get transfer addr from zk failed"};
  }
  auto channel = Dial(addr, DialKind::kOneShot);
  if (!channel) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", addr.c_str(),
                channel.error().message.c_str());
    return channel.error();
  }
  orvane3::TransferStringRequest req;
  req.set_ip(cfg->ip);
  req.set_sessionid(NewSessionId());
  req.set_token(cfg->Transfer().token);
  // The values are copied into the request, which therefore owns them; nothing has to be taken
  // back as in AgentRequest.
  for (const auto& v : value) {
    *req.add_metricvalues() = v;
  }
  log::INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", addr.c_str(),
             formatTransferStringRequest(req).c_str());
  orvane3::TransferStringResponse rsp;
  // No cancel descriptor is passed, so CancelTransferCalls does not end this call; it runs until
  // it is answered, fails or reaches its deadline.
  const RpcStatus st = UnaryCall(*channel.value(), kTransferStringUpdate, req, rsp,
                                 DeadlineIn(cfg->Transfer().timeout, kDefaultTimeoutSeconds));
  closeOneShot(channel.value());
  if (!st.ok()) {
    const std::string text = RpcErrorText(st);
    log::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", addr.c_str(), text.c_str());
    return Error{text};
  }
  log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", addr.c_str(),
             formatTransferStringResponse(rsp).c_str());
  return {};
}

// What tells the primary and the gray upload apart.
struct TransferClient::UploadFlavour {
  const char* tag;         // log tag
  const char* sessionKey;  // "SessionId" or "SessionID"
  bool primary;            // primary: result codes, "Valid" preset, empty-batch message
  // These refer to the counters of the client's statistics record, so upload updates the right set
  // without knowing which cluster it serves.
  std::atomic<int64_t>& successNum;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
  std::atomic<int64_t>& invalidPoints;
};

// Every exit returns the result object along with the Status, so the caller has the counts and the
// message on failure too. The request is changed in place, and a later attempt with the same
// object keeps the session id that an earlier one filled in.
std::pair<Status, UploadResult> TransferClient::upload(const UploadFlavour& f, orvane3::TransferRequest& req,
                                                       int retry) {
  const int64_t n = req.metricvalues_size();
  // Holds the session id as the pusher sent it; one generated further down does not appear in the
  // result.
  UploadResult result{{"Total", n}, {f.sessionKey, req.sessionid()}};
  // The primary result starts with "Valid" at 0 and the gray one with "Invalid" at 0, so an early
  // failure still carries that key.
  result[f.primary ? "Valid" : "Invalid"] = int64_t{0};
  auto fail = [&](const std::string& message, int64_t retCode) {
    result["Message"] = message;
    // Gray results never get a "RetCode"; the code passed in is ignored for them.
    if (f.primary) {
      result["RetCode"] = retCode;
    }
  };

  if (n == 0) {
    if (f.primary) {
      fail("empty point", kRetEmptyPoint);
    }
    // An empty batch is a success for both clusters and returns before any lookup or connection.
    // Only the primary result explains it, with a message and a code.
    return {Status{}, std::move(result)};
  }
  const auto cfg = config_.Get();
  const std::string addr = f.primary ? primaryAddr(*cfg) : grayAddr();
  if (addr.empty()) {
    log::ERROR(std::string(f.tag) + " get transfer addr from zk failed" + (f.primary ? ":" : ""));
    // The result carries the same message for both clusters, while the returned error names the
    // gray lookup separately.
    fail("get transfer addr from zk failed", kRetNoTransferAddr);
    return {Error{f.primary ? "get transfer addr from zk failed" : "get UpdateGary addr from zk failed"},
            std::move(result)};
  }
  auto channel = Dial(addr, DialKind::kOneShot);
  if (!channel) {
    log::ERRORF("%s connection to transfer %s failed: %s", f.tag, addr.c_str(), channel.error().message.c_str());
    fail(channel.error().message, kRetConnectFailed);
    return {channel.error(), std::move(result)};
  }
  if (req.ip().empty()) {
    req.set_ip(cfg->ip);
  }
  if (req.sessionid().empty()) {
    req.set_sessionid(NewSessionId());
  }
  // Unlike the ip and the session id, a missing token is not filled in from the configuration.
  if (req.token().empty()) {
    log::ERRORF("%s Third part request token is empty", f.tag);
    fail("Third part request token is empty", kRetEmptyToken);
    // This exit lies after Dial, so it has to close the channel itself.
    closeOneShot(channel.value());
    return {Error{"Third part request token is empty"}, std::move(result)};
  }
  if (retry == 0 && log::Enabled(log::kInfo)) {
    log::INFOF("%s request to transfer: %s,body: %s", f.tag, addr.c_str(), TextWithoutToken(req).c_str());
  }
  orvane3::TransferResponse rsp;
  const RpcStatus st = callUpdate(*cancel_, *channel.value(), *cfg, req, rsp);
  closeOneShot(channel.value());
  if (!st.ok()) {
    const std::string text = RpcErrorText(st);
    log::ERRORF("%s sender to transfer: %s failed: %s", f.tag, addr.c_str(), text.c_str());
    fail(text, kRetSendFailed);
    return {Error{text}, std::move(result)};
  }
  f.successNum.fetch_add(n);
  metrics::RecordLatency(f.currentLatency, f.maxLatency, rsp.latency());
  log::INFOF("%s response from transfer: %s,body: %s", f.tag, addr.c_str(), formatTransferResponse(rsp).c_str());

  const int64_t invalid = rsp.invalid();
  // Zero or a negative count means nothing was rejected. The primary result then has no "Invalid"
  // key, and the gray one keeps its preset 0.
  if (invalid < 1) {
    result["Valid"] = n;
    return {Status{}, std::move(result)};
  }
  // Stored, not added: the counter shows the latest upload that had rejected values, and uploads
  // without any leave it alone.
  f.invalidPoints.store(invalid);
  result["Invalid"] = invalid;
  // A server that rejects more values than were sent has rejected them all.
  if (invalid >= n) {
    // The primary text uses the number sent, the gray text the total the server reported. With 5
    // sent and 7 rejected, the primary reads "points total:5,invalid num:7".
    const std::string text = f.primary ? pointsText(n, invalid) : pointsText(rsp.total(), invalid);
    fail(text, kRetAllInvalid);
    return {Error{text}, std::move(result)};
  }
  // Here invalid lies between 1 and n - 1, so the difference stays positive: 10 sent with 3
  // rejected gives "Valid" 7. Partial rejection is still a success, with a message but no
  // "RetCode".
  result["Valid"] = n - invalid;
  result["Message"] = pointsText(rsp.total(), invalid);
  return {Status{}, std::move(result)};
}

std::pair<Status, UploadResult> TransferClient::ThirdPartUpload(orvane3::TransferRequest& req, int retry) {
  // The values go to the members by position, and the four counters have the same type, so a
  // swapped pair would compile and count in the wrong place.
  const UploadFlavour flavour{"[grpc][ThirdPartUpdate]",
                              "SessionId",
                              true,
                              stats_.ThirdPartSuccessNum,
                              stats_.ThirdPartCurrentLatency,
                              stats_.ThirdPartMaxLatency,
                              stats_.ThirdPartInvalidPoints};
  return upload(flavour, req, retry);
}

std::pair<Status, UploadResult> TransferClient::ThirdPartGaryUpload(orvane3::TransferRequest& req, int retry) {
  // The key is "SessionID" here and "SessionId" in the primary result; readers of the result have
  // to tell them apart.
  const UploadFlavour flavour{"[grpc][ThirdPartGaryUpload]",
                              "SessionID",
                              false,
                              stats_.ThirdPartGraySuccessNum,
                              stats_.ThirdPartGrayCurrentLatency,
                              stats_.ThirdPartGrayMaxLatency,
                              stats_.ThirdPartGrayInvalidPoints};
  return upload(flavour, req, retry);
}

}  // namespace agent::grpc
