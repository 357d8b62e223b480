/*
 * Turns a raw request target into the path and parameters a handler reads, and holds the header
 * lookups and edits for both sides of an exchange. ParseTarget cuts the target at the first "?",
 * decodes the path and hands the rest to ParseQuery, which splits before it decodes. Header names
 * match through one case-blind ordering.
 */
#include "http/request.h"

#include <algorithm>
#include <cctype>

namespace agent::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // The characters are taken as unsigned because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

std::string Request::get_param_value(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void Response::set_content(std::string content, const std::string& contentType) {
  body = std::move(content);
  set_header("Content-Type", contentType);
}

void Response::set_header(const std::string& name, std::string value) {
  HeaderNameLess less;
  for (auto& [n, v] : headers) {
    // Names are equal when neither sorts before the other, so "content-type" replaces
    // "Content-Type" in place and keeps the first spelling.
    if (!less(n, name) && !less(name, n)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::string Response::get_header_value(const std::string& name) const {
  HeaderNameLess less;
  for (const auto& [n, v] : headers) {
    if (!less(n, name) && !less(name, n)) return v;
  }
  return {};
}

std::string DecodeUrl(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while a
    // trailing "%2" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.emplace(DecodeUrl(pair, true), std::string());
    } else {
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
      params.emplace(DecodeUrl(pair.substr(0, eq), true), DecodeUrl(pair.substr(eq + 1), true));
    }
  }
}

void ParseTarget(std::string_view target, Request& req) {
  const std::size_t mark = target.find('?');
  req.path = DecodeUrl(target.substr(0, mark), false);
  req.params.clear();
  if (mark != std::string_view::npos) ParseQuery(target.substr(mark + 1), req.params);
}

}  // namespace agent::http
