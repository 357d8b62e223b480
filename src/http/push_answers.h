#pragma once

// Result codes and answer objects shared by the upload routes of the local
// API and of the mini-host relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/transfer.h"

namespace agent::http {

inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetNullMetric = 110103;
inline constexpr int64_t kRetBadEndpoint = 110110;
inline constexpr int64_t kRetBadMetric = 110111;
inline constexpr int64_t kRetBadTimestamp = 110112;
inline constexpr int64_t kRetBadTags = 110113;
inline constexpr int64_t kRetHeartbeatFailed = 110114;

inline constexpr char kErrorData[] = "Error data";
inline constexpr char kInvalidFormat[] = "Invalid data Format";

// Why a pushed record was refused.
struct Rejection {
  std::string message;
  int64_t retCode = 0;
};

// Which checks a route applies. The relay trusts the mini host's metric
// names and tags; the local upload route checks them too.
enum class RecordChecks { kRelay, kStrict };

// The first failing check of one record, in the fixed order: metric and
// endpoint present, endpoint free of line feeds and "|", (strict) metric name
// pattern, positive timestamp, (strict) tags in a=b form.
std::optional<Rejection> CheckRecord(const orvane3::TransferRequest_MetricValue& record, RecordChecks checks);

// Whether `metric` is three or more runs of [a-z0-9] joined by single "." or "_".
bool ValidMetricName(std::string_view metric);

// Whether `tags` is empty or looks like a=b: no ":", an "=" that is neither
// the first nor the last character. Only the first "=" is examined.
bool ValidTags(std::string_view tags);

// An answer object (keys ascending) as JSON text.
std::string AnswerJson(const grpc::UploadResult& answer);

// The answer of a body that could not be read: {"Message":"Error data","RetCode":110101}.
std::string ErrorDataJson();

}  // namespace agent::http
