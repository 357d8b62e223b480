#include "http/push_decode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "proto/json.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

// Far deeper than any list of records, whose unknown keys may hold anything.
// Writing and copying a parsed value recurse once per level, so a body of a
// few megabytes of brackets would otherwise run the request's thread off its
// stack.
constexpr std::size_t kMaxDepth = 10000;

// Whether `body` is JSON nested at most kMaxDepth levels.
class ShallowJson : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  static bool Accepts(std::string_view body) {
    ShallowJson check;
    return Json::sax_parse(body, &check, nlohmann::detail::input_format_t::json, true, false);
  }

 private:
  std::size_t depth_ = 0;
};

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
  if (!ShallowJson::Accepts(body)) return PushDecodeError::kBadBody;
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
