/*
 * Finds the HTTP proxy for a connection in environment variables and handles both texts of the
 * CONNECT exchange with it. ProxyFor reads the variables through the lookup it is handed,
 * ProcessEnv being one such lookup, splits the URI into credentials and address, and then checks
 * the exemption list. Its HttpProxy supplies the credentials to ConnectRequest, and the first line
 * of the proxy's reply goes to ConnectAnswerStatus. The functions keep no state and do no network
 * traffic themselves.
 */
#include "grpc/proxy.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace agent::grpc {
namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit indexes: "a:b" is 0x613A62, which
// splits into 24, 19, 41, 34 and gives "YTpi". The casts to unsigned char keep bytes above 0x7F
// from sign-extending over their neighbours.
std::string base64(std::string_view in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
  }
  // One or two bytes may be left over and are padded with "=" to four characters. For empty input,
  // or a multiple of three, i equals the size and neither branch runs.
  if (i + 1 == in.size()) {
    const auto n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const auto n = (static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8);
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  // Must come first: the index below subtracts the suffix size from the size of s, which would
  // wrap around for a longer suffix.
  if (suffix.size() > s.size()) {
    return false;
  }
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> first(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to an empty string still counts as found and ends the search, so an empty
    // "grpc_proxy" hides "https_proxy" and leaves ProxyFor without a proxy.
    if (auto value = env(name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::optional<HttpProxy> ProxyFor(const Address& server, const EnvLookup& env) {
  const std::optional<std::string> uri = first(env, {"grpc_proxy", "https_proxy", "http_proxy"});
  constexpr std::string_view kScheme = "http://";
  if (!uri || uri->size() <= kScheme.size() || uri->compare(0, kScheme.size(), kScheme) != 0) {
    return std::nullopt;
  }
  std::string_view authority(*uri);
  authority.remove_prefix(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  HttpProxy proxy;
  // Splitting at the last "@" lets a password contain that character.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    proxy.credentials = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  proxy.addr = std::string(authority);
  // A port is optional in the URI; a bracketed v6 host ends with "]".
  if (proxy.addr.find(':', proxy.addr.rfind(']') == std::string::npos ? 0 : proxy.addr.rfind(']')) ==
      std::string::npos) {
    // The colon search starts at the closing bracket if there is one, so "[::1]" becomes
    // "[::1]:80" and "[::1]:3128" stays as it is.
    proxy.addr += ":80";
  }
  auto address = ParseAddress(proxy.addr);
  if (!address) {
    return std::nullopt;
  }
  proxy.address = std::move(address.value());
  if (const auto exempt = first(env, {"no_grpc_proxy", "no_proxy"})) {
    std::string_view list(*exempt);
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view entry = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // Skipping empty entries matters: an empty suffix matches every host, so a list such as
      // "a,,b" would switch the proxy off altogether.
      if (!entry.empty() && endsWithIgnoringCase(server.host, entry)) {
        return std::nullopt;
      }
    }
  }
  return proxy;
}

std::string ConnectRequest(const std::string& target, const HttpProxy& proxy) {
  // As gRPC's own HTTP/1 client words it.
  std::string req = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\nUser-Agent: grpc-httpcli/0.0\r\n";
  if (!proxy.credentials.empty()) {
    req += "Proxy-Authorization: Basic " + base64(proxy.credentials) + "\r\n";
  }
  return req + "\r\n";
}

Result<int> ConnectAnswerStatus(std::string_view head) {
  constexpr std::string_view kVersion = "HTTP/1.";
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Twelve characters are the least that can hold a status, as in "HTTP/1.0 200": the seven of
  // kVersion, a minor version, a space and three digits.
  if (line.size() < kVersion.size() + 5 || line.substr(0, kVersion.size()) != kVersion ||
      line[kVersion.size() + 1] != ' ') {
    return Error{"HTTP proxy answered no HTTP status line"};
  }
  int status = 0;
  const char* begin = line.data() + kVersion.size() + 2;
  const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), status);
  // Parsing stops at the first non-digit, so "200 OK" uses three characters and passes, while
  // "2000" uses four and is refused.
  if (ec != std::errc() || end - begin != 3) {
    return Error{"HTTP proxy answered no HTTP status line"};
  }
  return status;
}

}  // namespace agent::grpc
