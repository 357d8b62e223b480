#include "http/push_decode.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/text.h"
#include "proto/json.h"
#include "proto/metric_value_json.h"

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// One past the bracket that closes the object or list opening at `begin`,
// brackets inside strings skipped; npos when it never closes or nests deeper
// than `maxDepth` levels. Checks nothing else: the reader of the object does.
std::size_t closingEnd(std::string_view text, std::size_t begin, std::size_t maxDepth) {
  std::size_t depth = 0;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The common body, a list of objects that each read as one numeric value,
// decoded element by element with the reader made for one value, without
// building a document. It takes the same records from such a body as the
// generic path; anything else (textual values, nulls, syntax errors, nesting
// past the bound) is left to the generic path: nullopt.
std::optional<std::vector<MetricValuePtr>> decodeNumericList(std::string_view body) {
  std::size_t pos = skipSpace(body, 0);
  if (pos == body.size() || body[pos] != '[') return std::nullopt;
  pos = skipSpace(body, pos + 1);
  std::vector<MetricValuePtr> records;
  if (pos < body.size() && body[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      if (pos == body.size() || body[pos] != '{') return std::nullopt;
      // The list is one level, so an object may nest one level less.
      const std::size_t end = closingEnd(body, pos, kMaxDepth - 1);
      if (end == std::string_view::npos) return std::nullopt;
      auto value = std::make_shared<MetricValue>();
      if (!proto::MetricValueFromJson(body.substr(pos, end - pos), *value)) return std::nullopt;
      records.push_back(std::move(value));
      pos = skipSpace(body, end);
      if (pos == body.size()) return std::nullopt;
      if (body[pos] == ']') {
        ++pos;
        break;
      }
      if (body[pos] != ',') return std::nullopt;
      pos = skipSpace(body, pos + 1);
    }
  }
  if (skipSpace(body, pos) != body.size()) return std::nullopt;
  return records;
}

}  // namespace

PushRecords DecodePushBody(std::string_view body) {
  if (auto records = decodeNumericList(body)) return std::move(*records);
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
