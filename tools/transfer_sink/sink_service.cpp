/*
 * Answers the agent's calls and records each one. Every handler first asks the behaviour whether
 * to stall or fail, fills the response only if the call is accepted, then writes one JSON line,
 * for refused calls too. The two batch calls also check the token and, when accepted, pass a tally
 * to the optional summary.
 */
#include "sink_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "proto/json.h"

namespace agent::sink {
namespace {

using json = nlohmann::ordered_json;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The ordered JSON type keeps keys as inserted, so every line starts with the time, method and
// peer, followed by the handler's own fields.
json baseLine(const char* method, ::grpc::ServerContext* ctx) {
  return json{{"timeMs", nowMs()}, {"method", method}, {"peer", ctx->peer()}};
}

// The request as JSON without its token: the record is for reading what
// arrived, and a token has no business in a file.
template <typename Request>
json requestJson(const Request& req) {
  // The request is const and still needed by the handler, so the token is cleared on a copy.
  Request copy = req;
  copy.clear_token();
  auto text = proto::ToJson(copy);
  if (!text) {
    // A request that cannot be converted is recorded as the error text in a JSON string, and the
    // line is still written.
    return text.error().message;
  }
  // The last argument turns exceptions off: unparsable text gives a discarded value instead of
  // throwing out of the handler.
  return json::parse(text.value(), nullptr, false);
}

json messageJson(const google::protobuf::Message& msg) {
  auto text = proto::ToJson(msg);
  return text ? json::parse(text.value(), nullptr, false) : json(text.error().message);
}

// An indent of -1 keeps the object on one line, as the record format requires. Strings that are
// not valid UTF-8 get replacement characters; the default handler would throw on them.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* answerText(const ::grpc::Status& st) { return st.ok() ? "ok" : "failed"; }

}  // namespace

// `summary` may be null, which turns the summary lines off.
SinkService::SinkService(const Options& options, Recorder& recorder, BatchSummary* summary,
                         orvane3::MonitorItemsResponse monitorItems, orvane3::KernelLogConfResponse klog)
    : options_(options),
      recorder_(recorder),
      summary_(summary),
      behaviour_(options.fail, options.stallMs, options.control),
      monitorItems_(std::move(monitorItems)),
      klog_(std::move(klog)) {}

::grpc::Status SinkService::decide(const std::string& method) const {
  // Asked once per call, so a control file that changes during the stall affects only later calls.
  const Decision d = behaviour_.For(method);
  if (d.stallMs > 0) {
    // Stalls before the verdict, so a call told to fail is held just as long. Only the thread
    // serving this call sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(d.stallMs));
  }
  return d.fail ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "transfer-sink told to fail " + method)
                : ::grpc::Status::OK;
}

::grpc::Status SinkService::checkToken(const std::string& token) const {
  // An empty expected token switches the check off, and any token is accepted.
  if (!options_.expectToken.empty() && token != options_.expectToken) {
    return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "token mismatch");
  }
  return ::grpc::Status::OK;
}

// Shared by both batch calls, whose message types differ but have the same accessors.
template <typename Request, typename Response>
static ::grpc::Status answerBatch(const Request& req, Response* rsp, int64_t invalid, int64_t started) {
  const int64_t n = req.metricvalues_size();
  rsp->set_total(n);
  // Never reports more rejected values than arrived: with --invalid 5, a batch of 3 gives 3.
  rsp->set_invalid(std::min(invalid, n));
  // `started` is taken before the stall, so the reported latency includes it.
  rsp->set_latency(nowMs() - started);
  rsp->set_message("ok");
  rsp->set_sessionid(req.sessionid());
  return ::grpc::Status::OK;
}

::grpc::Status SinkService::Update(::grpc::ServerContext* ctx, const orvane3::TransferRequest* req,
                                   orvane3::TransferResponse* rsp) {
  const int64_t started = nowMs();
  json line = baseLine("Update", ctx);
  ::grpc::Status st = decide("Update");
  // A failure asked for by the behaviour wins: the token is then not looked at, and the caller
  // sees UNAVAILABLE.
  if (st.ok()) {
    st = checkToken(req->token());
  }
  if (st.ok()) {
    answerBatch(*req, rsp, options_.invalid, started);
  }
  // Records only whether a token was present, never its text.
  line.update(json{{"sessionId", req->sessionid()},
                   {"ip", req->ip()},
                   {"values", req->metricvalues_size()},
                   {"tokenEmpty", req->token().empty()},
                   {"answer", answerText(st)}});
  if (st.ok()) {
    // Present only for accepted calls, since the response is not filled otherwise.
    line["invalid"] = rsp->invalid();
  }
  if (options_.recordValues) {
    line["request"] = requestJson(*req);
  }
  recorder_.Write(dump(line));
  // Printed after the record line is written and flushed, so a summary line implies that its
  // record can already be read.
  if (st.ok() && summary_ != nullptr) {
    summary_->Print(Tally(*req), req->ip());
  }
  return st;
}

::grpc::Status SinkService::StringUpdate(::grpc::ServerContext* ctx, const orvane3::TransferStringRequest* req,
                                         orvane3::TransferStringResponse* rsp) {
  const int64_t started = nowMs();
  json line = baseLine("StringUpdate", ctx);
  ::grpc::Status st = decide("StringUpdate");
  if (st.ok()) {
    st = checkToken(req->token());
  }
  // From here on the handler follows Update, with the string request's own types.
  if (st.ok()) {
    answerBatch(*req, rsp, options_.invalid, started);
  }
  line.update(json{{"sessionId", req->sessionid()},
                   {"ip", req->ip()},
                   {"values", req->metricvalues_size()},
                   {"tokenEmpty", req->token().empty()},
                   {"answer", answerText(st)}});
  if (options_.recordValues) {
    line["request"] = requestJson(*req);
  }
  recorder_.Write(dump(line));
  if (st.ok() && summary_ != nullptr) {
    summary_->Print(Tally(*req), req->ip());
  }
  return st;
}

::grpc::Status SinkService::HeartbeatAlive(::grpc::ServerContext* ctx, const orvane3::HeartbeatAliveRequest* req,
                                           orvane3::HeartbeatAliveResponse* rsp) {
  const ::grpc::Status st = decide("HeartbeatAlive");
  if (st.ok()) {
    rsp->set_ip(req->ip());
    rsp->set_count(req->count());
    // The answer is in whole seconds, rounded down: 1999 ms gives 1.
    rsp->set_timestamp(nowMs() / 1000);
  }
  // Built after decide(), so its time includes any stall, whereas the batch calls stamp their line
  // on arrival.
  json line = baseLine("HeartbeatAlive", ctx);
  line.update(json{{"sessionId", req->sessionid()},
                   {"ip", req->ip()},
                   {"count", req->count()},
                   {"timeStamp", req->timestamp()},
                   {"answer", answerText(st)}});
  recorder_.Write(dump(line));
  return st;
}

::grpc::Status SinkService::ReportVersion(::grpc::ServerContext* ctx, const orvane3::ReportVersionRequest* req,
                                          orvane3::ReportVersionResponse* rsp) {
  const ::grpc::Status st = decide("ReportVersion");
  if (st.ok()) {
    rsp->set_sessionid(req->sessionid());
  }
  json line = baseLine("ReportVersion", ctx);
  line.update(json{
      {"sessionId", req->sessionid()}, {"ip", req->ip()}, {"version", req->version()}, {"answer", answerText(st)}});
  recorder_.Write(dump(line));
  return st;
}

::grpc::Status SinkService::MonitorItems(::grpc::ServerContext* ctx, const orvane3::MonitorItemsRequest* req,
                                         orvane3::MonitorItemsResponse* rsp) {
  const ::grpc::Status st = decide("MonitorItems");
  if (st.ok()) {
    *rsp = monitorItems_;
    // Must follow the copy, which overwrites the whole response, including any session id in the
    // loaded file.
    rsp->set_sessionid(req->sessionid());
  }
  json line = baseLine("MonitorItems", ctx);
  line.update(json{{"sessionId", req->sessionid()}, {"ip", req->ip()}, {"answer", answerText(st)}});
  if (options_.recordValues) {
    line["request"] = messageJson(*req);
  }
  recorder_.Write(dump(line));
  return st;
}

::grpc::Status SinkService::KernelLogConf(::grpc::ServerContext* ctx, const orvane3::KernelLogConfRequest* req,
                                          orvane3::KernelLogConfResponse* rsp) {
  const ::grpc::Status st = decide("KernelLogConf");
  if (st.ok()) {
    *rsp = klog_;
    // Set after the copy for the same reason as in MonitorItems: the caller gets its own session
    // id back, not one from the file.
    rsp->set_sessionid(req->sessionid());
  }
  json line = baseLine("KernelLogConf", ctx);
  line.update(json{{"sessionId", req->sessionid()}, {"ip", req->ip()}, {"answer", answerText(st)}});
  // The full request is added only with --record-values, even though this call carries no batch.
  if (options_.recordValues) {
    line["request"] = messageJson(*req);
  }
  recorder_.Write(dump(line));
  return st;
}

}  // namespace agent::sink
