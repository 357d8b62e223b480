#pragma once

// One request and its answer as the route handlers see them, free of the
// HTTP library the server is built on: route code never includes it.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::http {

// Header names compare without regard to letter case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string, HeaderNameLess> headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;

  bool has_param(const std::string& key) const { return params.count(key) > 0; }
  // The first value of `key`; empty when absent.
  std::string get_param_value(const std::string& key) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of `name`; empty when absent.
  std::string get_header_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  // Sent as given, after Content-Type; Content-Length is the server's.
  std::vector<std::pair<std::string, std::string>> headers;

  void set_content(std::string content, const std::string& contentType);
  void set_content(const char* data, std::size_t size, const std::string& contentType) {
    set_content(std::string(data, size), contentType);
  }
  // Replaces an earlier value of the same header.
  void set_header(const std::string& name, std::string value);
  // The value of `name`; empty when absent.
  std::string get_header_value(const std::string& name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Percent-decodes `text`; with `plusIsSpace` (query strings) "+" reads as a
// blank. A "%" not followed by two hexadecimal digits stays as it is.
std::string DecodeUrl(std::string_view text, bool plusIsSpace);

// Splits "a=1&b=2" into decoded pairs; a key without "=" has an empty value.
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& params);

// Sets `path` and `params` of `req` from a request target ("/p?q").
void ParseTarget(std::string_view target, Request& req);

}  // namespace agent::http
