/*
 * Splits a server address into host and port, and answers bad input with an error that quotes it.
 */
#include "grpc/address.h"

#include <charconv>

namespace agent::grpc {

Result<Address> ParseAddress(std::string_view addr) {
  const auto invalid = [&](const char* why) {
    return Error{"invalid address \"" + std::string(addr) + "\": " + why};
  };
  const auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string_view::npos || colon == 0) {
    return invalid("want host:port");
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsed as int, so 65536 is refused by the range check instead of wrapping to 0; comparing
  // `end` refuses "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return invalid("bad port");
  }
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return invalid("want [v6]:port");
    }
    // "[::1]:80" has its last colon at 5, so host is "[::1]" and the inner 3 characters are "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return invalid("an IPv6 address needs brackets: [v6]:port");
  }
  return Address{.host = std::string(host), .port = static_cast<uint16_t>(value)};
}

}  // namespace agent::grpc
