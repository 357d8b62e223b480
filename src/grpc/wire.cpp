/*
 * Converts between C++ values and the forms gRPC uses on HTTP/2: the prefix before each message,
 * the time-out text, the status number and the escaped status message. Two further functions map
 * HTTP statuses and HTTP/2 error codes to a Code. Each works on its arguments alone and keeps no
 * state.
 */
#include "grpc/wire.h"

#include <charconv>

namespace agent::grpc {

void WritePrefix(char* out, uint32_t length) {
  // The first byte is the compression flag, 0 for plain, and the length follows with its highest
  // byte first: 300 gives 0, 0, 0, 1, 44. The caller provides room for all five bytes.
  out[0] = 0;
  out[1] = static_cast<char>((length >> 24) & 0xff);
  out[2] = static_cast<char>((length >> 16) & 0xff);
  out[3] = static_cast<char>((length >> 8) & 0xff);
  out[4] = static_cast<char>(length & 0xff);
}

// None means either too few bytes or a bad flag; a caller that wants to tell them apart must check
// the size itself.
std::optional<MessagePrefix> ReadPrefix(std::string_view bytes) {
  if (bytes.size() < kPrefixSize) {
    return std::nullopt;
  }
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  if (byte(0) > 1) {
    return std::nullopt;
  }
  return MessagePrefix{.compressed = byte(0) == 1,
                       .length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4)};
}

std::string TimeoutText(std::chrono::nanoseconds left) {
  constexpr int64_t kMaxDigits = 99999999;
  // A deadline already past becomes one nanosecond, so the text is never zero or negative.
  const int64_t ns = left.count() > 0 ? left.count() : 1;
  // Each unit and how many nanoseconds it holds, finest first.
  struct Unit {
    char name;
    int64_t ns;
  };
  constexpr Unit kUnits[] = {{'n', 1},
                             {'u', 1000},
                             {'m', 1000 * 1000},
                             {'S', 1000 * 1000 * 1000},
                             {'M', int64_t{60} * 1000 * 1000 * 1000},
                             {'H', int64_t{3600} * 1000 * 1000 * 1000}};
  for (const Unit& u : kUnits) {
    // Rounds up, so the text never promises less time than is left. For 1.5 seconds the
    // nanoseconds need ten digits, too many, and the next unit gives "1500000u".
    const int64_t value = (ns + u.ns - 1) / u.ns;
    if (value <= kMaxDigits) {
      return std::to_string(value) + u.name;
    }
  }
  return std::to_string(kMaxDigits) + "H";
}

std::optional<Code> ParseStatusCode(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "5x" is refused. The sign needs its own test because
  // from_chars accepts a minus, even in "-0".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text[0] == '-') {
    return std::nullopt;
  }
  if (value > static_cast<int>(Code::kUnauthenticated)) {
    return Code::kUnknown;
  }
  return static_cast<Code>(value);
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%". Incomplete or non-hex sequences are copied unchanged, so
    // "50%" stays as it is and "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Not a test for success: even 200 falls to the default and gives Unknown.
Code CodeFromHttpStatus(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

Code CodeFromHttp2Error(uint32_t errorCode) {
  switch (errorCode) {
    case 0x7:  // REFUSED_STREAM: the server never processed the call
      return Code::kUnavailable;
    case 0x8:  // CANCEL
      return Code::kCancelled;
    case 0xb:  // ENHANCE_YOUR_CALM
      return Code::kResourceExhausted;
    case 0xc:  // INADEQUATE_SECURITY
      return Code::kPermissionDenied;
    // Also taken by error code 0, so a stream reset without an error still counts as a failure.
    default:
      return Code::kInternal;
  }
}

}  // namespace agent::grpc
