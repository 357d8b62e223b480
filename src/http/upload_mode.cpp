/*
 * Sends one push body to the local API with a small HTTP client written directly on a blocking
 * socket. Update refuses bodies that are too short, has post connect, send and collect the answer,
 * and turns the outcome into text and an exit status. Reading stops once the answer is complete by
 * its Content-Length or the other side closes; only then is the text parsed. Failures travel back
 * as Result errors, and Update alone prints.
 */
#include "http/upload_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/errno_text.h"
#include "common/result.h"
#include "config/global_config.h"

namespace agent::http {
namespace {

// Shorter bodies cannot hold one push record.
constexpr size_t kShortestBody = 32;

struct Answer {
  int status = 0;
  std::string body;
};

// Closes the socket however the exchange ends.
struct Socket {
  // The descriptor stays -1 until a socket is opened, so a failed open closes nothing.
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// A single send may take only part of the data, so this loops until the view is empty.
Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"write: " + ErrnoText(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The Content-Length of an answer's head; none when it has none.
std::optional<size_t> contentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it. Lowercasing first makes the match independent of case.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  // 17 is the length of the searched text, line break and colon included; strtoull skips the blank
  // after it and stops at the first non-digit.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Whether `text` holds a whole answer: its head and Content-Length bytes.
// An answer without a length ends when the agent closes.
bool complete(const std::string& text) {
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const std::optional<size_t> length = contentLength(std::string_view(text).substr(0, headEnd));
  // With the head ending at 40 and a length of 8, the answer is whole at 52 bytes, 4 of them for
  // the blank line. Without a length this stays false, and the caller reads until the close.
  return length && text.size() >= headEnd + 4 + *length;
}

// The answer's status and body from its text.
Result<Answer> parseAnswer(const std::string& text) {
  const size_t headEnd = text.find("\r\n\r\n");
  // With no end of head, find returns npos; the clamp then takes all the text, so the error can
  // quote its first line.
  const std::string_view head = std::string_view(text).substr(0, std::min(headEnd, text.size()));
  const std::string_view statusLine = head.substr(0, head.find("\r\n"));
  const size_t blank = statusLine.find(' ');
  if (headEnd == std::string::npos || statusLine.substr(0, 5) != "HTTP/" || blank == std::string_view::npos) {
    return Error{"malformed HTTP response \"" + std::string(statusLine) + "\""};
  }
  Answer answer;
  // For "HTTP/1.1 200 OK" the text after the blank is "200 OK", and atoi stops after 200.
  answer.status = std::atoi(std::string(statusLine.substr(blank + 1)).c_str());
  answer.body = text.substr(headEnd + 4);
  // Bytes received beyond the stated length are not part of the body.
  if (const std::optional<size_t> length = contentLength(head); length && *length < answer.body.size()) {
    answer.body.resize(*length);
  }
  return answer;
}

// One POST to 127.0.0.1:`port`, waiting for the answer as long as it takes.
Result<Answer> post(int port, const std::string& path, const std::string& body) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Error{"dial tcp " + addr + ": socket: " + ErrnoText(errno)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return Error{"dial tcp " + addr + ": connect: " + ErrnoText(errno)};
  }
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + addr +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  // Head and body go out separately, which spares copying the body into one string.
  if (Status sent = sendAll(s.fd, head); !sent) return sent.error();
  if (Status sent = sendAll(s.fd, body); !sent) return sent.error();
  std::string text;
  char buf[4096];
  while (!complete(text)) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read: " + ErrnoText(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // A close before the first byte gets its own error instead of being reported as a malformed
  // answer.
  if (text.empty()) return Error{"EOF"};
  return parseAnswer(text);
}

}  // namespace

int Update(const config::GlobalConfig& cfg, const std::string& data, std::ostream& out) {
  if (data.size() < kShortestBody) {
    out << "invalid input " << data << "\n";
    return 1;
  }
  const int port = static_cast<int>(cfg.Http().listen_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";

  Result<Answer> res = post(port, "/api/update", data);
  if (!res.ok()) {
    out << "error: Post \"" << url << "\": " << res.error().message << "\n";
    return 1;
  }
  // Only 200 counts as success; for other statuses the answer's body is the explanation printed.
  if (res.value().status != 200) {
    out << "error: " << res.value().body << "\n";
    return 1;
  }
  out << "success\n";
  return 0;
}

}  // namespace agent::http
