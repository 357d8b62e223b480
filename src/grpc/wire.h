#pragma once

// The pieces of gRPC's HTTP/2 mapping that are plain text or bytes: the
// message prefix, the "grpc-timeout" value, the "grpc-status" and
// "grpc-message" trailers and how HTTP and HTTP/2 errors map to status codes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/status.h"

namespace agent::grpc {

// A message on the wire: one flag byte (1 = compressed), then its length in
// four bytes, most significant first, then the message.
inline constexpr size_t kPrefixSize = 5;

// gRPC's default bound on a received message.
inline constexpr uint32_t kMaxReceiveMessageSize = 4 * 1024 * 1024;

struct MessagePrefix {
  bool compressed = false;
  uint32_t length = 0;
};

// Writes the prefix of an uncompressed message of `length` bytes.
void WritePrefix(char* out, uint32_t length);

// Reads the prefix at the start of `bytes`; none when fewer than five bytes
// or the flag byte is neither 0 nor 1.
std::optional<MessagePrefix> ReadPrefix(std::string_view bytes);

// The "grpc-timeout" value for `left`: at most eight digits and a unit,
// rounded up so the server never ends a call before the client does.
std::string TimeoutText(std::chrono::nanoseconds left);

// The code of a "grpc-status" value: digits only; none when it is no number.
// A number outside the known codes reads as Unknown.
std::optional<Code> ParseStatusCode(std::string_view text);

// "grpc-message" is percent-encoded; an invalid escape is kept as it stands.
std::string PercentDecode(std::string_view text);

// The code gRPC gives an answer whose HTTP status is not 200.
Code CodeFromHttpStatus(int httpStatus);

// The code gRPC gives a stream that the server reset with `errorCode`.
Code CodeFromHttp2Error(uint32_t errorCode);

}  // namespace agent::grpc
