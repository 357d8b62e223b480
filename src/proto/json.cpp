/*
 * Converts protobuf messages to and from JSON by walking their fields through reflection. Writing
 * alternates between AppendMessage and AppendField, leaves out zero values and empty lists, and
 * passes metric values to the hand-made AppendJson. Reading parses the whole text first; then
 * ReadMessage matches keys to fields and ReadValue converts the values, calling back for nested
 * objects. Each direction stops at the first error, and the public entry points then give no
 * partial message or text to the caller.
 */
#include "proto/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "proto/orvane3.pb.h"
#include "proto/utf8.h"

namespace agent::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

// ---- writing ----

// Writes `s` as a JSON string. Bytes that are not well-formed UTF-8 become
// U+FFFD: a reader rejects the whole line otherwise, and process names or
// pushed texts can carry such bytes.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Bytes that need no escape are copied in whole stretches: i runs ahead while run stays at the
  // first byte not yet copied. For a"b the scan stops at i = 1, copies the a, writes the escaped
  // quote and sets run to 2; the b is copied after the loop.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A length of 0 is taken as no well-formed sequence starting here. Only this one byte is
      // then replaced and the scan resumes at the next, so the bytes C3 28 become U+FFFD followed
      // by "(".
      size_t n = Utf8SequenceLength(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename T>
void AppendNumber(std::string& out, T v) {
  // to_chars ignores the locale and writes the shortest text that reads back as the same
  // floating-point value. The buffer is large enough for the longest results, 24 characters for a
  // double and 20 for a 64-bit integer. No terminating zero is written, so the end comes from
  // res.ptr.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Opens the next member: a comma unless it is the first, then the quoted key.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  // The key is copied without escaping, which holds as long as callers pass protobuf field names
  // or plain literals.
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Declared ahead because AppendField calls it for nested messages.
Status AppendMessage(const Message& message, std::string& out);

// Appends one bare value without its key. The index counts only for a repeated field; for a single
// field it is ignored.
Status AppendField(const Message& m, const Reflection& r, const FieldDescriptor& f, int index, std::string& out) {
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double v = f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE
                     ? (rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f))
                     : (rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f));
      // JSON has no notation for NaN or infinity, so the whole message fails rather than carrying
      // a token that readers reject.
      if (!std::isfinite(v)) return Error{"field " + f.name() + " holds a non-finite number"};
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        // Narrowed back so that the shortest text is found for a float: 0.1f gives 0.1, while as a
        // double it would give 0.10000000149011612.
        AppendNumber(out, static_cast<float>(v));
      } else {
        AppendNumber(out, v);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
      return {};
    case FieldDescriptor::CPPTYPE_STRING:
      if (f.type() == FieldDescriptor::TYPE_BYTES) return Error{"field " + f.name() + ": bytes have no JSON form"};
      AppendString(out, rep ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(rep ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f), out);
    case FieldDescriptor::CPPTYPE_ENUM:
      break;
  }
  return Error{"field " + f.name() + ": type " + f.type_name() + " has no JSON form"};
}

// Decides whether a single field is left out of the output; it must not be called for a repeated
// one. Negative zero counts as zero and loses its sign, while NaN does not and so reaches the
// error in AppendField.
bool IsZero(const Message& m, const Reflection& r, const FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r.GetFloat(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r.GetEnumValue(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(m, &f).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A nested message is left out only when it was never set; one that is set but empty is
      // written as {}.
      return !r.HasField(m, &f);
  }
  return false;
}

// Generic writer; the values themselves go through the hand-made writer.
Status AppendMessage(const Message& message, std::string& out) {
  if (const auto* value = dynamic_cast<const orvane3::TransferRequest_MetricValue*>(&message)) {
    // AppendJson fails for no other reason than a non-finite value, so the error can name the
    // cause.
    if (!AppendJson(*value, out)) return Error{"field Value holds a non-finite number"};
    return {};
  }
  const Descriptor& d = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  Members members(out);
  out.push_back('{');
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) {
      int n = r.FieldSize(message, &f);
      // An empty list gets no key at all, rather than [].
      if (n == 0) continue;
      members.Key(f.name());
      out.push_back('[');
      for (int k = 0; k < n; ++k) {
        if (k > 0) out.push_back(',');
        // Elements are not tested with IsZero, since dropping one would shift the rest: 0 and 5
        // are written as [0,5].
        if (Status s = AppendField(message, r, f, k, out); !s) return s;
      }
      out.push_back(']');
      continue;
    }
    if (IsZero(message, r, f)) continue;
    members.Key(f.name());
    if (Status s = AppendField(message, r, f, 0, out); !s) return s;
  }
  out.push_back('}');
  return {};
}

// ---- reading ----

// The field a key names: the exact name first, then any spelling of it.
const FieldDescriptor* FindField(const Descriptor& d, std::string_view key) {
  if (const FieldDescriptor* f = d.FindFieldByName(std::string(key))) return f;
  // When several field names differ only in case, the one declared first wins.
  for (int i = 0; i < d.field_count(); ++i) {
    if (EqualFold(d.field(i)->name(), key)) return d.field(i);
  }
  return nullptr;
}

Error WrongType(const FieldDescriptor& f, const Json& v) {
  return Error{"field " + f.full_name() + " of type " + f.type_name() + " cannot hold the JSON " + v.type_name()};
}

Error OutOfRange(const FieldDescriptor& f, const Json& v) {
  return Error{"field " + f.full_name() + ": number " + v.dump() + " is out of range"};
}

// An integer JSON number within [lo, hi]; fractions and exponents are not
// integers, as for every other JSON reader of the servers' side.
template <typename T>
Result<T> ReadInteger(const FieldDescriptor& f, const Json& v) {
  // Besides fractions such as 1.0, this refuses integers too large for 64 bits: the library parses
  // those as doubles, so they are reported as a wrong type and not as out of range.
  if (!v.is_number_integer()) return WrongType(f, v);
  // The parser stores integers without a minus sign as unsigned, and each kind is compared in its
  // own type because a cast first could wrap. For int32, 3000000000 exceeds 2147483647 and is
  // refused here.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return OutOfRange(f, v);
    return static_cast<T>(u);
  }
  auto s = v.get<int64_t>();
  if constexpr (std::is_signed_v<T>) {
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return OutOfRange(f, v);
  } else {
    // The sign is tested before the cast; otherwise -1 would turn into the largest 64-bit value.
    if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return OutOfRange(f, v);
  }
  return static_cast<T>(s);
}

Result<double> ReadDouble(const FieldDescriptor& f, const Json& v) {
  // Integers are accepted too, so 5 is a valid value for a double field.
  if (!v.is_number()) return WrongType(f, v);
  double d = v.get<double>();
  if (!std::isfinite(d)) return OutOfRange(f, v);
  // Tested before ReadValue narrows the number, as converting a double outside the range of float
  // is undefined. 1e39 fits a double but is refused for a float field.
  if (f.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::fabs(d) > std::numeric_limits<float>::max()) {
    return OutOfRange(f, v);
  }
  return d;
}

Status ReadMessage(const Json& j, Message& m);

// Sets (or, for a repeated field, appends) one value; null gives the zero value.
Status ReadValue(const Json& v, Message& m, const Reflection& r, const FieldDescriptor& f) {
  const bool rep = f.is_repeated();
  // Matters for list elements only, because ReadMessage skips a null for a single field. In an
  // integer list, [1,null,3] is read as 1, 0, 3, so later elements keep their positions.
  const bool null = v.is_null();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = null ? Result<int32_t>(0) : ReadInteger<int32_t>(f, v);
      if (!x) return x.error();
      rep ? r.AddInt32(&m, &f, x.value()) : r.SetInt32(&m, &f, x.value());
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = null ? Result<int64_t>(0) : ReadInteger<int64_t>(f, v);
      if (!x) return x.error();
      rep ? r.AddInt64(&m, &f, x.value()) : r.SetInt64(&m, &f, x.value());
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = null ? Result<uint32_t>(0) : ReadInteger<uint32_t>(f, v);
      if (!x) return x.error();
      rep ? r.AddUInt32(&m, &f, x.value()) : r.SetUInt32(&m, &f, x.value());
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto x = null ? Result<uint64_t>(0) : ReadInteger<uint64_t>(f, v);
      if (!x) return x.error();
      rep ? r.AddUInt64(&m, &f, x.value()) : r.SetUInt64(&m, &f, x.value());
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto x = null ? Result<double>(0.0) : ReadDouble(f, v);
      if (!x) return x.error();
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r.AddDouble(&m, &f, x.value()) : r.SetDouble(&m, &f, x.value());
      } else {
        auto fl = static_cast<float>(x.value());
        rep ? r.AddFloat(&m, &f, fl) : r.SetFloat(&m, &f, fl);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!null && !v.is_boolean()) return WrongType(f, v);
      bool x = !null && v.get<bool>();
      rep ? r.AddBool(&m, &f, x) : r.SetBool(&m, &f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes fields leave the switch and end in the error below it, as enums do.
      if (f.type() == FieldDescriptor::TYPE_BYTES) break;
      if (!null && !v.is_string()) return WrongType(f, v);
      std::string x = null ? std::string() : v.get<std::string>();
      rep ? r.AddString(&m, &f, std::move(x)) : r.SetString(&m, &f, std::move(x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!null && !v.is_object()) return WrongType(f, v);
      // MutableMessage returns the nested message already present, so if two spellings of one key
      // occur, the second object is merged into the first. A null list element still adds an empty
      // message.
      Message* sub = rep ? r.AddMessage(&m, &f) : r.MutableMessage(&m, &f);
      return null ? Status{} : ReadMessage(v, *sub);
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      break;
  }
  return Error{"field " + f.full_name() + ": type " + f.type_name() + " is not read from JSON"};
}

Status ReadMessage(const Json& j, Message& m) {
  const Descriptor& d = *m.GetDescriptor();
  // Nested values were already checked by ReadValue, so this error concerns the top level of the
  // text.
  if (!j.is_object()) return Error{"a " + d.name() + " must be a JSON object, not " + std::string(j.type_name())};
  const Reflection& r = *m.GetReflection();
  for (const auto& [key, v] : j.items()) {
    const FieldDescriptor* f = FindField(d, key);
    // Unknown keys are skipped whatever they hold, and their values are not checked.
    if (f == nullptr) continue;
    if (!f->is_repeated()) {
      // An explicit null leaves the field as it is.
      if (v.is_null()) continue;
      if (Status s = ReadValue(v, m, r, *f); !s) return s;
      continue;
    }
    // A later key for the same field replaces the earlier list.
    r.ClearField(&m, f);
    if (v.is_null()) continue;
    if (!v.is_array()) return WrongType(*f, v);
    for (const Json& element : v) {
      if (Status s = ReadValue(element, m, r, *f); !s) return s;
    }
  }
  return {};
}

}  // namespace

bool AppendJson(const orvane3::TransferRequest_MetricValue& value, std::string& out) {
  // Tested before the first byte is written, so a false return leaves out as it was. On success
  // the object is appended, which lets a caller collect several values in one string.
  if (!std::isfinite(value.value())) return false;
  Members members(out);
  out.push_back('{');
  if (!value.metric().empty()) {
    members.Key("Metric");
    AppendString(out, value.metric());
  }
  if (!value.endpoint().empty()) {
    members.Key("Endpoint");
    AppendString(out, value.endpoint());
  }
  if (!value.tags().empty()) {
    members.Key("Tags");
    AppendString(out, value.tags());
  }
  // A value of 0 leaves the key out; FromJson restores it, since it starts from a cleared message.
  if (value.value() != 0) {
    members.Key("Value");
    AppendNumber(out, value.value());
  }
  if (value.timestamp() != 0) {
    members.Key("Timestamp");
    AppendNumber(out, value.timestamp());
  }
  if (!value.metrictype().empty()) {
    members.Key("MetricType");
    AppendString(out, value.metrictype());
  }
  if (value.frequency() != 0) {
    members.Key("Frequency");
    AppendNumber(out, value.frequency());
  }
  out.push_back('}');
  return true;
}

Result<std::string> ToJson(const Message& message) {
  std::string out;
  // The text written before a failure is dropped with the local string.
  if (Status s = AppendMessage(message, out); !s) return s.error();
  return out;
}

Status FromJson(std::string_view text, Message& message) {
  // Fields that the text does not mention must end up at their zero values, not at what the
  // caller's message held before.
  message.Clear();
  Json j;
  try {
    // The whole text must be one JSON value; anything but white space after it is a syntax error.
    j = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {  // syntax errors, and numbers beyond the range of a double
    return Error{e.what()};
  }
  Status s = ReadMessage(j, message);
  // Fields set before the failure are wiped, so after an error the message is empty and never half
  // filled.
  if (!s) message.Clear();
  return s;
}

// This is protobuf's own debug text on one line, not JSON, so it also covers the enum and bytes
// fields that ToJson refuses.
std::string ToText(const Message& message) { return message.ShortDebugString(); }

}  // namespace agent::proto
