#include "proto/metric_value_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"
#include "proto/orvane3.pb.h"
#include "proto/utf8.h"

namespace agent::proto {
namespace {

using Value = orvane3::TransferRequest_MetricValue;

enum class Field { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kUnknown };

// Bytes that stand for themselves inside a JSON string: printable ASCII but
// the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// How many bytes from `p` on stand for themselves (kPlainBytes), eight at a
// time: names and tags are plain ASCII, and the scan of their strings is most
// of the decoding.
std::size_t PlainRunLength(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // The high bit of every byte below `n` (for n <= 0x80), exact up to the
  // first such byte; a borrow may mark bytes after it, which are never looked at.
  constexpr auto below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
  const char* const start = p;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t stop = below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | (w & kHigh);
    if (stop != 0) return static_cast<std::size_t>(p - start) + std::countr_zero(stop) / 8;
    p += 8;
  }
  while (p < end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - start);
}

// `key` (as long as `name`) is `name` in any letter case; the writer's own
// spelling is tried first, with a comparison of known length.
template <std::size_t N>
bool IsKey(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0 || EqualFold(key, std::string_view(name, N - 1));
}

Field FieldOf(std::string_view key) {
  switch (key.size()) {
    case 4:
      return IsKey(key, "Tags") ? Field::kTags : Field::kUnknown;
    case 5:
      return IsKey(key, "Value") ? Field::kValue : Field::kUnknown;
    case 6:
      return IsKey(key, "Metric") ? Field::kMetric : Field::kUnknown;
    case 8:
      return IsKey(key, "Endpoint") ? Field::kEndpoint : Field::kUnknown;
    case 9:
      return IsKey(key, "Timestamp")   ? Field::kTimestamp
             : IsKey(key, "Frequency") ? Field::kFrequency
                                       : Field::kUnknown;
    case 10:
      return IsKey(key, "MetricType") ? Field::kMetricType : Field::kUnknown;
    default:
      return Field::kUnknown;
  }
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::kMetric:
      return "Metric";
    case Field::kEndpoint:
      return "Endpoint";
    case Field::kTags:
      return "Tags";
    case Field::kValue:
      return "Value";
    case Field::kTimestamp:
      return "Timestamp";
    case Field::kMetricType:
      return "MetricType";
    case Field::kFrequency:
      return "Frequency";
    case Field::kUnknown:
      break;
  }
  return "?";
}

std::string* StringField(Value& value, Field f) {
  switch (f) {
    case Field::kMetric:
      return value.mutable_metric();
    case Field::kEndpoint:
      return value.mutable_endpoint();
    case Field::kTags:
      return value.mutable_tags();
    case Field::kMetricType:
      return value.mutable_metrictype();
    default:
      return nullptr;
  }
}

// One JSON value, as much of it as a field needs. Integer texts are kept as
// integers while they fit, as the generic reader does: a fraction, an
// exponent or an integer beyond 64 bits is a floating-point number, which no
// integer field takes.
struct Scalar {
  enum Kind { kNull, kString, kSigned, kUnsigned, kFloat, kBoolean, kObject, kArray };
  Kind kind = kNull;
  std::string_view text;  // kString: the decoded text
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;

  const char* TypeName() const {
    switch (kind) {
      case kNull:
        return "null";
      case kString:
        return "string";
      case kBoolean:
        return "boolean";
      case kObject:
        return "object";
      case kArray:
        return "array";
      default:
        return "number";
    }
  }
};

const char* TypeName(Field f) {
  switch (f) {
    case Field::kValue:
      return "double";
    case Field::kTimestamp:
    case Field::kFrequency:
      return "int64";
    default:
      return "string";
  }
}

Error WrongType(Field f, const Scalar& s) {
  return Error{std::string("field orvane3.TransferRequest.MetricValue.") + FieldName(f) + " of type " + TypeName(f) +
               " cannot hold the JSON " + s.TypeName()};
}

// Sets `f` from `s`; null leaves the field as it is.
Status Apply(Field f, const Scalar& s, Value& value) {
  if (s.kind == Scalar::kNull) {
    return {};
  }
  if (std::string* text = StringField(value, f)) {
    if (s.kind != Scalar::kString) return WrongType(f, s);
    text->assign(s.text);
    return {};
  }
  if (f == Field::kValue) {
    switch (s.kind) {
      case Scalar::kSigned:
        value.set_value(static_cast<double>(s.i));
        return {};
      case Scalar::kUnsigned:
        value.set_value(static_cast<double>(s.u));
        return {};
      case Scalar::kFloat:
        value.set_value(s.d);
        return {};
      default:
        return WrongType(f, s);
    }
  }
  int64_t n = 0;
  if (s.kind == Scalar::kSigned) {
    n = s.i;
  } else if (s.kind == Scalar::kUnsigned) {
    if (s.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error{std::string("field orvane3.TransferRequest.MetricValue.") + FieldName(f) + ": number " +
                   std::to_string(s.u) + " is out of range"};
    }
    n = static_cast<int64_t>(s.u);
  } else {
    return WrongType(f, s);
  }
  f == Field::kTimestamp ? value.set_timestamp(n) : value.set_frequency(n);
  return {};
}

// A member seen while replaying: its exact key and its value, strings copied
// into `text` (the scalar's view is pointed there when it is applied).
struct Member {
  Field field;
  std::string key;
  Scalar scalar;
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Decodes the object into `value`. In the direct mode each known member is
  // applied as it comes; when some field comes twice, `replay` is set and the
  // caller decodes again in the replay mode, which resolves identical keys as
  // the generic reader's document does before applying anything.
  Status Decode(Value& value, bool replayMode, bool& replay) {
    pos_ = 0;
    replay = false;
    std::vector<Member> members;
    unsigned seen = 0;
    Status pending;  // the first field error of the direct mode
    if (!skipByteOrderMark()) return syntaxError();
    skipSpace();
    if (!consume('{')) return syntaxError();
    skipSpace();
    if (!consume('}')) {
      for (;;) {
        skipSpace();
        std::string_view key;
        if (!readString(keyBuf_, key)) return syntaxError();
        skipSpace();
        if (!consume(':')) return syntaxError();
        skipSpace();
        const Field field = FieldOf(key);
        if (field == Field::kUnknown) {
          if (!skipValue()) return syntaxError();
        } else {
          Scalar scalar;
          if (!readScalar(scalar)) return syntaxError();
          if (replayMode) {
            remember(members, field, key, scalar);
          } else {
            const unsigned bit = 1u << static_cast<unsigned>(field);
            if ((seen & bit) != 0) {
              replay = true;
              return {};
            }
            seen |= bit;
            if (Status s = Apply(field, scalar, value); !s && pending) pending = s;
          }
        }
        skipSpace();
        if (consume('}')) break;
        if (!consume(',')) return syntaxError();
      }
    }
    skipSpace();
    // The generic reader takes a NUL byte for the end of the text.
    if (pos_ != text_.size() && text_[pos_] != '\0') return syntaxError();
    for (Member& m : members) {
      if (m.scalar.kind == Scalar::kString) m.scalar.text = m.text;
      if (Status s = Apply(m.field, m.scalar, value); !s) return s;
    }
    return pending;
  }

 private:
  // A later member with the very same key replaces the earlier one's value in
  // its place; other spellings of a field are members of their own.
  static void remember(std::vector<Member>& members, Field field, std::string_view key, const Scalar& scalar) {
    Member* slot = nullptr;
    for (Member& m : members) {
      if (m.key == key) slot = &m;
    }
    if (slot == nullptr) {
      slot = &members.emplace_back(Member{field, std::string(key), {}, {}});
    }
    slot->scalar = scalar;
    // The view into the member's own copy is taken only when the members are
    // applied: a later member may grow the vector, and moving a short string
    // moves its characters, leaving a view taken now pointing at freed memory.
    if (scalar.kind == Scalar::kString) slot->text.assign(scalar.text);
  }

  Error syntaxError() const {
    return Error{"syntax error at byte " + std::to_string(pos_) +
                 " of the JSON text: " + (pos_ < text_.size() ? "unexpected input" : "unexpected end")};
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  bool consume(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool skipByteOrderMark() {
    if (atEnd() || peek() != 0xEF) return true;
    if (text_.substr(0, 3) != "\xEF\xBB\xBF") return false;
    pos_ = 3;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at pos_; `out` views the input when it holds no escape, else `buf`.
  bool readString(std::string& buf, std::string_view& out) {
    if (!consume('"')) return false;
    const std::size_t start = pos_;
    while (!atEnd()) {
      pos_ += PlainRunLength(text_.data() + pos_, text_.data() + text_.size());
      if (atEnd()) break;
      const unsigned char c = peek();
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      const std::size_t n = Utf8SequenceLength(text_, pos_);
      if (n == 0) return false;
      pos_ += n;
    }
    buf.assign(text_.substr(start, pos_ - start));
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        out = buf;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(buf)) return false;
        continue;
      }
      if (c < 0x20) return false;
      std::size_t n = 1;
      if (c >= 0x80) {
        n = Utf8SequenceLength(text_, pos_);
        if (n == 0) return false;
      }
      buf.append(text_.substr(pos_, n));
      pos_ += n;
    }
    return false;
  }

  bool readHex4(uint32_t& cp) {
    if (text_.size() - pos_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // An escape at pos_ (the backslash); surrogates must come in pairs.
  bool readEscape(std::string& buf) {
    ++pos_;
    if (atEnd()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf.push_back(c);
        return true;
      case 'b':
        buf.push_back('\b');
        return true;
      case 'f':
        buf.push_back('\f');
        return true;
      case 'n':
        buf.push_back('\n');
        return true;
      case 'r':
        buf.push_back('\r');
        return true;
      case 't':
        buf.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!readHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!consume('\\') || !consume('u') || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      buf.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      buf.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      buf.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      buf.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ - start;
  }

  // A number at pos_: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool readNumber(Scalar& out) {
    const std::size_t start = pos_;
    const bool negative = consume('-');
    const std::size_t intStart = pos_;
    const std::size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && text_[intStart] == '0')) return false;
    bool integer = true;
    if (consume('.')) {
      integer = false;
      if (digits() == 0) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!consume('+')) consume('-');
      if (digits() == 0) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integer) {
      uint64_t magnitude = 0;
      auto res = std::from_chars(text_.data() + intStart, last, magnitude);
      if (res.ec == std::errc()) {
        if (!negative) {
          out.kind = Scalar::kUnsigned;
          out.u = magnitude;
          return true;
        }
        if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          out.kind = Scalar::kSigned;
          out.i = static_cast<int64_t>(0 - magnitude);
          return true;
        }
      }
      // Beyond 64 bits: a floating-point number.
    }
    out.kind = Scalar::kFloat;
    auto res = std::from_chars(first, last, out.d);
    if (res.ec == std::errc()) return true;
    // Out of range: an overflow is an error, an underflow reads as what
    // strtod makes of it (a subnormal or a signed zero).
    const std::string copy(first, last);
    out.d = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out.d);
  }

  // A value at pos_ for a known field: scalars are read, containers checked
  // and skipped.
  bool readScalar(Scalar& out) {
    if (atEnd()) return false;
    switch (peek()) {
      case '"':
        out.kind = Scalar::kString;
        return readString(valueBuf_, out.text);
      case '{':
        out.kind = Scalar::kObject;
        return skipValue();
      case '[':
        out.kind = Scalar::kArray;
        return skipValue();
      case 't':
        out.kind = Scalar::kBoolean;
        return literal("true");
      case 'f':
        out.kind = Scalar::kBoolean;
        return literal("false");
      case 'n':
        out.kind = Scalar::kNull;
        return literal("null");
      default:
        return readNumber(out);
    }
  }

  // Checks and skips one value of any kind, containers without recursion.
  bool skipValue() {
    std::string open;  // the containers entered, innermost last
    for (;;) {
      skipSpace();
      if (atEnd()) return false;
      const unsigned char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          if (!afterValue(open)) return false;
          if (open.empty()) return true;
          continue;
        }
        open.push_back(static_cast<char>(c));
        if (c == '{' && !memberKey()) return false;
        continue;
      }
      Scalar scalar;
      bool ok = false;
      switch (c) {
        case '"':
          ok = readString(skipBuf_, scalar.text);
          break;
        case 't':
          ok = literal("true");
          break;
        case 'f':
          ok = literal("false");
          break;
        case 'n':
          ok = literal("null");
          break;
        default:
          ok = readNumber(scalar);
      }
      if (!ok || !afterValue(open)) return false;
      if (open.empty()) return true;
    }
  }

  // A key and its colon inside an object being skipped.
  bool memberKey() {
    skipSpace();
    std::string_view key;
    if (!readString(skipBuf_, key)) return false;
    skipSpace();
    return consume(':');
  }

  // After a value inside skipped containers: closes what ends here and stops
  // before the next value (or when the outermost container is closed).
  bool afterValue(std::string& open) {
    while (!open.empty()) {
      skipSpace();
      const char close = open.back() == '{' ? '}' : ']';
      if (consume(close)) {
        open.pop_back();
        continue;
      }
      if (!consume(',')) return false;
      return open.back() != '{' || memberKey();
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string keyBuf_;
  std::string valueBuf_;
  std::string skipBuf_;
};

}  // namespace

Status MetricValueFromJson(std::string_view text, Value& value) {
  value.Clear();
  Reader reader(text);
  bool replay = false;
  Status s = reader.Decode(value, false, replay);
  if (s && replay) {
    value.Clear();
    s = reader.Decode(value, true, replay);
  }
  if (!s) value.Clear();
  return s;
}

}  // namespace agent::proto
