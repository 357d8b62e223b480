/*
 * Turns the bodies of the two push routes into calls on the transfer client and answers 200 or
 * 400. update() decodes a list into numeric or textual records, while upload() checks each record
 * of a complete request before anything is sent. For numeric lists and uploads a gray copy follows
 * once the primary call has succeeded, if the configuration names a gray cluster. A 400 can
 * therefore mean that the primary cluster already holds the data.
 */
#include "http/push.h"

#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "grpc/transfer.h"
#include "http/push_answers.h"
#include "http/push_decode.h"
#include "log/log.h"
#include "metrics/stats.h"
#include "proto/json.h"

namespace agent::http {
namespace {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kJson[] = "application/json; charset=utf-8";

void answerText(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kText);
}

void answerJson(Response& res, int status, const grpc::UploadResult& answer) {
  res.status = status;
  res.set_content(AnswerJson(answer), kJson);
}

// The two overloads let one template check both kinds of list. Numeric records are dereferenced
// here, so their pointers must not be null.
const MetricValue& fields(const MetricValuePtr& v) { return *v; }
const TextValue& fields(const TextValue& v) { return v; }

template <typename Record>
bool anyWithoutMetricOrEndpoint(const std::vector<Record>& records) {
  // One incomplete record refuses the whole list. An empty list has none and passes.
  for (const auto& r : records) {
    if (fields(r).metric().empty() || fields(r).endpoint().empty()) return true;
  }
  return false;
}

void update(const PushDeps& deps, const Request& req, Response& res) {
  PushRecords decoded = DecodePushBody(req.body);
  if (const auto* failure = std::get_if<PushDecodeError>(&decoded)) {
    // The log line and the answer name the numeric type differently; both
    // texts are what operators and pushers already match on.
    if (*failure == PushDecodeError::kMixedValues) {
      log::ERROR("[http][Update] value type is not unique", req.body);
      answerText(res, kBadRequest, "value type is not unique,valid is float64 or string");
    } else {
      log::ERROR("[http][Update] value type is not int64 or string", req.body);
      answerText(res, kBadRequest, "value type is not float64 or string");
    }
    return;
  }

  if (auto* textual = std::get_if<std::vector<TextValue>>(&decoded)) {
    if (anyWithoutMetricOrEndpoint(*textual)) {
      answerText(res, kBadRequest, "metric and endpoint is null");
      return;
    }
    // Textual values have no gray copy.
    if (Status s = deps.transfer->StringUpdate(*textual); !s) {
      answerText(res, kBadRequest, s.error().message);
      return;
    }
    answerText(res, kOk, "success");
    return;
  }

  // The error and the textual list have both returned above, so the variant can hold only the
  // numeric list and this get cannot throw.
  const auto& numeric = std::get<std::vector<MetricValuePtr>>(decoded);
  if (anyWithoutMetricOrEndpoint(numeric)) {
    answerText(res, kBadRequest, "metric and endpoint is null");
    return;
  }
  if (Status s = deps.transfer->Update(numeric, 0); !s) {
    answerText(res, kBadRequest, s.error().message);
    return;
  }
  if (!deps.config->Get()->Transfer().gray.empty()) {
    // The primary cluster already has the values; the caller learns that the
    // gray copy failed.
    if (Status s = deps.transfer->UpdateGary(numeric); !s) {
      answerText(res, kBadRequest, s.error().message);
      return;
    }
  }
  answerText(res, kOk, "success");
}

void upload(const PushDeps& deps, const Request& req, Response& res) {
  orvane3::TransferRequest request;
  if (Status s = proto::FromJson(req.body, request); !s) {
    deps.stats->ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[http][Upload] Invalid data Format: %s", s.error().message.c_str());
    answerJson(res, kBadRequest, {{"Message", std::string(kInvalidFormat)}, {"RetCode", kRetInvalidFormat}});
    return;
  }

  // Total is the number of records received, not accepted: if the second of three is refused, the
  // answer still says 3.
  grpc::UploadResult answer{{"Total", int64_t{request.metricvalues_size()}}, {"SessionId", request.sessionid()}};
  // The loop finishes before the transfer call, so a bad last record keeps the good ones before it
  // from being sent too.
  for (const auto& record : request.metricvalues()) {
    if (auto rejected = CheckRecord(record, RecordChecks::kStrict)) {
      deps.stats->ThirdPartFailedNum.fetch_add(1);
      answer["Message"] = rejected->message;
      answer["RetCode"] = rejected->retCode;
      answerJson(res, kBadRequest, answer);
      return;
    }
  }

  // On failure the caller gets the client's own answer object, not the `answer` built above.
  if (auto [status, result] = deps.transfer->ThirdPartUpload(request, 0); !status) {
    deps.stats->ThirdPartFailedNum.fetch_add(1);
    answerJson(res, kBadRequest, result);
    return;
  }
  if (!deps.config->Get()->Transfer().gray.empty()) {
    if (auto [status, result] = deps.transfer->ThirdPartGaryUpload(request, 0); !status) {
      // Gray failures have a counter of their own, so ThirdPartFailedNum does not grow for an
      // upload the primary cluster took.
      deps.stats->ThirdPartGrayFailedNum.fetch_add(1);
      answerJson(res, kBadRequest, result);
      return;
    }
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = kRetOk;
  answerJson(res, kOk, answer);
}

}  // namespace

// Each handler copies the struct of pointers. The PushDeps itself may go after this call, but the
// objects it points to must outlive the router.
void RegisterPushRoutes(Router& router, const PushDeps& deps) {
  // Both wait for their transfer calls: off the server's loop.
  router.Post("/api/update", [deps](const Request& req, Response& res) { update(deps, req, res); });
  router.Post("/api/upload", [deps](const Request& req, Response& res) { upload(deps, req, res); });
}

std::map<std::string, OversizeAnswer> PushOversizeAnswers(const PushDeps& deps) {
  std::map<std::string, OversizeAnswer> answers;
  // An oversized body does not reach upload(), so the failure is counted here. The update route
  // counts no failures, and its entry below needs no `deps`.
  answers["/api/upload"] = [deps](const Request&, Response& res) {
    deps.stats->ThirdPartFailedNum.fetch_add(1);
    log::ERROR("[http][Upload] get raw data error: request body too large");
    res.status = kBadRequest;
    res.set_content(ErrorDataJson(), kJson);
  };
  answers["/api/update"] = [](const Request&, Response& res) {
    answerText(res, kBadRequest, "request body too large");
  };
  return answers;
}

}  // namespace agent::http
