#include "http/push_decode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_depth.h"
#include "common/text.h"
#include "proto/json.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

// The reader of the wire JSON decodes messages, not lists: the list becomes
// the repeated field of a request around it. Only valid JSON is wrapped, so
// the body cannot reach outside the field.
std::string wrapped(std::string_view body) {
  std::string text = "{\"MetricValues\":";
  text.append(body);
  text.push_back('}');
  return text;
}

// Whether the first member of `record` that the numeric form refuses is a
// textual "Value". Members are tried one by one in the order of the text, so
// that "first" means what it says.
bool firstFailureIsTextValue(const Json& record) {
  if (!record.is_object()) return false;
  orvane3::TransferRequest_MetricValue probe;
  for (const auto& [key, value] : record.items()) {
    Json single = Json::object();
    single[key] = value;
    if (proto::FromJson(single.dump(), probe)) continue;
    return EqualFold(key, "Value") && value.is_string();
  }
  return false;
}

// Why a valid JSON body failed numeric decoding.
PushRecords explainFailure(std::string_view body) {
  const Json list = Json::parse(body, nullptr, false);
  if (!list.is_array()) return PushDecodeError::kBadBody;
  orvane3::TransferRequest_MetricValue numeric;
  for (const Json& record : list) {
    if (proto::FromJson(record.dump(), numeric)) continue;
    if (!firstFailureIsTextValue(record)) return PushDecodeError::kBadBody;
    orvane3::TransferStringRequest textual;
    if (!proto::FromJson(wrapped(body), textual)) return PushDecodeError::kMixedValues;
    auto& values = *textual.mutable_metricvalues();
    return std::vector<TextValue>(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
  return PushDecodeError::kBadBody;
}

}  // namespace

PushRecords DecodePushBody(std::string_view body) {
  // The failure explanation writes records back out, which recurses per level.
  if (!JsonNestingWithin(body) || !Json::accept(body)) return PushDecodeError::kBadBody;
  orvane3::TransferRequest numeric;
  if (!proto::FromJson(wrapped(body), numeric)) return explainFailure(body);
  std::vector<MetricValuePtr> records;
  records.reserve(numeric.metricvalues_size());
  for (auto& value : *numeric.mutable_metricvalues()) {
    records.push_back(std::make_shared<MetricValue>(std::move(value)));
  }
  return records;
}

}  // namespace agent::http
