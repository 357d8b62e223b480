#include "nameservice/instance_address.h"

#include <arpa/inet.h>

#include <string>

namespace agent::nameservice {
namespace {

constexpr uint32_t kMaxPort = 65535;

bool isIPv4(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// An IPv6 address written in brackets, as in a URL.
bool isBracketedIPv6(std::string_view text) {
  return text.size() > 2 && text.front() == '[' && text.back() == ']' &&
         isIPv6(std::string(text.substr(1, text.size() - 2)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-'; }

// A DNS host name: dot-separated labels of letters, digits and inner hyphens,
// each of 1 to 63 characters, 253 in all, the last not all digits (so that a
// mistyped IPv4 address such as "10.0.0.256" is no name either).
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view label;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLabelChar(c)) return false;
    }
    start = end + 1;
  }
  for (char c : label) {
    if (!isDigit(c)) return true;
  }
  return false;
}

}  // namespace

Status CheckUsable(const ::nameservice::NameNodeContent& record) {
  const std::string& ip = record.ip();
  if (ip.empty()) return Error{"no ip"};
  if (!isIPv4(ip) && !isIPv6(ip) && !isBracketedIPv6(ip) && !isHostName(ip)) {
    return Error{"ip \"" + ip + "\" is no address or host name"};
  }
  if (record.port() == 0 || record.port() > kMaxPort) {
    return Error{"port " + std::to_string(record.port()) + " is not from 1 to 65535"};
  }
  return Status();
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  const std::string portText = ":" + std::to_string(port);
  if (host.find(':') != std::string_view::npos && !isBracketedIPv6(host)) {
    return "[" + std::string(host) + "]" + portText;
  }
  return std::string(host) + portText;
}

}  // namespace agent::nameservice
