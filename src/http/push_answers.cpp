/*
 * Checks single pushed records and renders answer objects as JSON. CheckRecord returns at the
 * first failing test, so the order of its tests decides which message and code a record with
 * several faults gets.
 */
#include "http/push_answers.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <variant>

namespace agent::http {

bool ValidMetricName(std::string_view metric) {
  // Compiled once, shared read-only by every request.
  static const RE2 pattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  // The anchors in the pattern make the partial match cover the whole name. "cpu.busy.total"
  // passes; "cpu.busy" has only two runs and "cpu..busy.total" a doubled separator, so both fail.
  return RE2::PartialMatch(metric, pattern);
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  const auto eq = tags.find('=');
  // "a=b" passes with 2 < 3, "a=" fails with 2 < 2, and "=b" fails because the "=" is at 0.
  return eq != std::string_view::npos && eq != 0 && eq + 1 < tags.size();
}

std::optional<Rejection> CheckRecord(const orvane3::TransferRequest_MetricValue& record, RecordChecks checks) {
  const bool strict = checks == RecordChecks::kStrict;
  if (record.metric().empty() || record.endpoint().empty()) {
    return Rejection{"metric or endpoint is null", kRetNullMetric};
  }
  if (record.endpoint().find_first_of("\n|") != std::string::npos) {
    return Rejection{"Endpoint contains invalid character, /n or |", kRetBadEndpoint};
  }
  if (strict && !ValidMetricName(record.metric())) {
    return Rejection{"metric invalid", kRetBadMetric};
  }
  if (record.timestamp() < 1) {
    return Rejection{"timestamp invalid, less than or equal zero", kRetBadTimestamp};
  }
  if (strict && !ValidTags(record.tags())) {
    return Rejection{"tags invalid, not in a=b format", kRetBadTags};
  }
  return std::nullopt;
}

std::string AnswerJson(const grpc::UploadResult& answer) {
  nlohmann::json j = nlohmann::json::object();
  // Not a structured binding: clang before 16 cannot capture one.
  for (const auto& entry : answer) {
    // The visitor stores each alternative under its own type, so numbers stay JSON numbers and
    // texts become strings.
    std::visit([&j, &entry](const auto& v) { j[entry.first] = v; }, entry.second);
  }
  // Error texts of remote calls are not guaranteed to be UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ErrorDataJson() { return AnswerJson({{"Message", std::string(kErrorData)}, {"RetCode", kRetErrorData}}); }

}  // namespace agent::http
