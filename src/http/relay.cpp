/*
 * Runs an HTTP listener through which a mini host reaches the transfer and heartbeat clients under
 * names the relay chooses. startHttp4BareMetal builds the router, adds the optional extra routes
 * and then the relay's own, and gives it to the server with the body limit, the idle deadline and
 * the answers for oversized bodies. Each POST route makes at most one client call and turns its
 * outcome into a JSON object with a Message and a RetCode. The handlers share no state of their
 * own; each holds a copy of RelayDeps.
 */
#include "http/relay.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "config/config.h"
#include "grpc/heartbeat_calls.h"
#include "grpc/transfer.h"
#include "http/http_server.h"
#include "http/push_answers.h"
#include "log/log.h"
#include "metrics/stats.h"
#include "proto/json.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr std::chrono::seconds kIdleTimeout{600};

// Names the relay speaks for the mini host under.
constexpr char kUploadSuffix[] = "-minihost";
constexpr char kHeartbeatSuffix[] = "-mini";
constexpr char kKlogName[] = "minihost";

void answer(Response& res, int status, const grpc::UploadResult& result) {
  res.status = status;
  res.set_content(AnswerJson(result), kJson);
}

// Each failure given through here has status 400, so the caller has to tell the causes apart by
// RetCode.
void answerFailure(Response& res, const char* message, int64_t retCode) {
  answer(res, kBadRequest, {{"Message", std::string(message)}, {"RetCode", retCode}});
}

// A message of the schema as a JSON value, keys in declaration order. The
// messages relayed hold no floating-point fields, so they always have a JSON
// form; a failure would be answered 500 by the recovery.
Json messageJson(const google::protobuf::Message& message) { return Json::parse(proto::ToJson(message).value()); }

// Read from the configuration on each call, so the address is not fixed when the routes are
// registered.
std::string agentIp(const RelayDeps& deps) { return deps.config->Get()->ip; }

void upload(const RelayDeps& deps, const Request& req, Response& res) {
  orvane3::TransferRequest request;
  if (Status s = proto::FromJson(req.body, request); !s) {
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: %s", s.error().message.c_str());
    answerFailure(res, kInvalidFormat, kRetInvalidFormat);
    return;
  }
  grpc::UploadResult result{{"Total", int64_t{request.metricvalues_size()}}, {"SessionId", request.sessionid()}};
  // Whatever Ip the mini host sent is overwritten: the request goes out under the agent's address
  // followed by "-minihost".
  request.set_ip(agentIp(deps) + kUploadSuffix);

  for (const auto& record : request.metricvalues()) {
    auto rejected = CheckRecord(record, RecordChecks::kRelay);
    if (!rejected) continue;
    // The relay's checks can fail on a missing metric or endpoint, a bad endpoint or a bad
    // timestamp. Only the last is counted; the other two are just logged and answered.
    if (rejected->retCode == kRetBadTimestamp) deps.stats->ThirdPartFailedNum.fetch_add(1);
    // The decoding error is always none here; the line keeps its place.
    log::ERRORF("[http][Upload4MiniHost]%s, check data failed, %s, data: %s", request.sessionid().c_str(), "<nil>",
                proto::ToText(record).c_str());
    result["Message"] = rejected->message;
    result["RetCode"] = rejected->retCode;
    // The first refused record ends the request before anything is forwarded, so no part of the
    // batch is sent.
    answer(res, kBadRequest, result);
    return;
  }

  // No gray copy for mini-host uploads.
  if (auto [status, failed] = deps.transfer->ThirdPartUpload(request, 0); !status) {
    deps.stats->ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", request.sessionid().c_str(),
                request.ip().c_str(), status.error().message.c_str());
    // `failed` is the client's own answer object and replaces the `result` prepared above, which
    // is used only for refusals and success.
    answer(res, kBadRequest, failed);
    return;
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = kRetOk;
  answer(res, kOk, result);
}

void heartbeat(const RelayDeps& deps, const Request& req, Response& res) {
  orvane3::HeartbeatAliveRequest request;
  if (Status s = proto::FromJson(req.body, request); !s) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %s", s.error().message.c_str());
    answerFailure(res, kInvalidFormat, kRetInvalidFormat);
    return;
  }
  // Only the mini host's count is relayed; the name is the relay's.
  auto alive = deps.heartbeat->MineHeartbeatAlive(request.count(), agentIp(deps) + kHeartbeatSuffix);
  if (!alive) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %s", alive.error().message.c_str());
    // The message is the same as for a body that does not decode. Only the code differs: 110114
    // for a failed call, 110102 for a bad body.
    answerFailure(res, kInvalidFormat, kRetHeartbeatFailed);
    return;
  }
  answer(res, kOk, {{"Message", std::string("ok")}, {"RetCode", kRetOk}});
}

// Whether `body` decodes as the mini host's agent heartbeat request: a JSON
// object whose "Ip", "SessionId" and "AgentVersion" (any letter case), where
// present, are texts.
Status checkAgentHeartbeatRequest(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  // With exceptions turned off, a syntax error yields a discarded value, so this test must come
  // before the value is used.
  if (j.is_discarded()) return Error{"the body is not JSON"};
  if (!j.is_object()) return Error{std::string("an AgentHeartbeatRequest must be a JSON object, not ") + j.type_name()};
  for (const auto& [key, value] : j.items()) {
    for (const char* field : {"Ip", "SessionId", "AgentVersion"}) {
      // Null counts as absent, and keys outside the three are ignored. {"ip": 5} is refused with
      // "field Ip cannot hold the JSON number", while {"ip": null} passes.
      if (EqualFold(key, field) && !value.is_null() && !value.is_string()) {
        return Error{std::string("field ") + field + " cannot hold the JSON " + value.type_name()};
      }
    }
  }
  return {};
}

void process(const RelayDeps& deps, const Request& req, Response& res) {
  if (Status s = checkAgentHeartbeatRequest(req.body); !s) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %s", s.error().message.c_str());
    answerFailure(res, kInvalidFormat, kRetInvalidFormat);
    return;
  }
  // The body was checked for its form only: none of its fields goes into this call, which uses the
  // agent's address followed by "-mini".
  auto items = deps.heartbeat->MinePlugins(agentIp(deps) + kHeartbeatSuffix);
  if (!items) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %s",
                items.error().message.c_str());
    answerFailure(res, kInvalidFormat, kRetHeartbeatFailed);
    return;
  }
  // Both lists start as explicit arrays, so that an empty one is written as [] and not as null.
  Json ports = Json::array();
  for (uint32_t port : items.value().monitorports()) ports.push_back(port);
  Json processes = Json::array();
  for (const auto& p : items.value().monitorprocesses()) processes.push_back(messageJson(p));
  // Keys inserted in ascending order.
  Json body = Json::object();
  // This JSON type writes keys in the order of insertion, so a new key has to be inserted at its
  // sorted place.
  body["Message"] = "ok";
  body["Port"] = std::move(ports);
  body["Process"] = std::move(processes);
  body["RetCode"] = kRetOk;
  res.status = kOk;
  res.set_content(body.dump(), kJson);
}

// The request is not looked at: the keywords are asked for under one fixed name, whatever the mini
// host sends.
void klog(const RelayDeps& deps, const Request&, Response& res) {
  auto conf = deps.heartbeat->MineKernelLogKeywords(kKlogName);
  if (!conf) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %s", conf.error().message.c_str());
    answerFailure(res, kErrorData, kRetErrorData);
    return;
  }
  Json body = Json::object();
  body["DataSet"] = messageJson(conf.value());
  body["Message"] = "ok";
  body["RetCode"] = kRetOk;
  res.status = kOk;
  res.set_content(body.dump(), kJson);
}

}  // namespace

void router4BareMetal(Router& router, const RelayDeps& deps) {
  // This route only reads the configuration and waits for no remote call, unlike the four below.
  // The address is answered as a quoted JSON string, and bytes that are not UTF-8 are replaced
  // because dump would otherwise throw.
  router.GetInline("/host", [deps](const Request&, Response& res) {
    res.set_content(Json(agentIp(deps)).dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
  });
  // The four relay their calls: off the server's loop.
  router.Post("/upload", [deps](const Request& req, Response& res) { upload(deps, req, res); });
  router.Post("/heartbeat", [deps](const Request& req, Response& res) { heartbeat(deps, req, res); });
  router.Post("/process", [deps](const Request& req, Response& res) { process(deps, req, res); });
  router.Post("/klog", [deps](const Request& req, Response& res) { klog(deps, req, res); });
}

std::map<std::string, OversizeAnswer> RelayOversizeAnswers() {
  struct Route {
    const char* path;
    const char* handler;
  };
  static constexpr Route kRoutes[] = {{"/upload", "Upload4MiniHost"},
                                      {"/heartbeat", "Heartbeat4MiniHost"},
                                      {"/process", "ProcessCollectTask4MiniHost"},
                                      {"/klog", "KLogConfMiniHost"}};
  std::map<std::string, OversizeAnswer> answers;
  for (const Route& route : kRoutes) {
    // The name is captured as a pointer to a string literal, which stays valid after this function
    // has returned.
    answers[route.path] = [handler = route.handler](const Request&, Response& res) {
      log::ERRORF("[http][%s] get raw data error: request body too large", handler);
      answerFailure(res, kErrorData, kRetErrorData);
    };
  }
  return answers;
}

Result<int> startHttp4BareMetal(HttpServer& server, const RelayDeps& deps) {
  // The enabled flag, the host and the body limit all come from this one configuration object, so
  // they belong together.
  auto cfg = deps.config->Get();
  if (!cfg->Http().enabled) return Error{"http server is unavailable"};
  const std::string host = RelayIp(*cfg);
  const std::string addr = host + ":" + std::to_string(deps.port);

  auto router = std::make_shared<Router>();
  // The hook may be unset, and calling an empty one would fail. It sees the router before the
  // relay's own routes are in it.
  if (deps.extraRoutes) deps.extraRoutes(*router);
  router4BareMetal(*router, deps);
  ServerOptions options{.maxBodyBytes = MaxBodyBytes(*cfg), .oversize = RelayOversizeAnswers()};
  options.deadlines.idle = kIdleTimeout;

  // The failure callback may run after this function has returned, so it shares ownership of the
  // address text. The text starts with the requested port and takes the one Listen returns: asked
  // for 0 and given 8080, later log lines say 8080.
  auto served = std::make_shared<std::string>(addr);
  Result<int> port = server.Listen(host, deps.port, std::move(router), std::move(options), [served](const std::string& error) {
    // Only the relay ends, with the lines of a relay that stopped serving;
    // the API goes on.
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", served->c_str(), error.c_str());
    log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", served->c_str(), error.c_str());
  });
  if (!port.ok()) {
    const std::string text = "listen tcp " + addr + ": " + port.error().message;
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr.c_str(), text.c_str());
    // The caller gets the same text that was logged, with the requested address in front of the
    // cause.
    return Error{text};
  }
  *served = host + ":" + std::to_string(port.value());
  return port;
}

}  // namespace agent::http
