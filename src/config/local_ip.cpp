/*
 * Finds the host's own IPv4 address and stores it in the configuration record. InitLocalIp first
 * asks getSSHAddr for a private listen address; only without one does dialZooKeeper go through the
 * zk list with the dialer from the sources, by default DialLocalAddr. That dialer resolves the
 * name, connects through connectBefore and reads the socket's local end with localAddress. No data
 * is sent: the source address the kernel picked for the connection is the answer.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errno_text.h"
#include "common/file.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::config {
namespace {

// Ten pauses of 6 s make up the 60 s named in the log. Dials that run to their full timeout add 10
// s each, so one dead entry can take 160 s.
constexpr int kDialAttempts = 10;
constexpr std::chrono::seconds kDialTimeout{10};
constexpr std::chrono::seconds kDialPause{6};

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part, so the
// result always has an element.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

std::string trimBlanks(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) {
    return "";
  }
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Connects one non-blocking socket, waiting at most until `deadline`; returns
// the connected descriptor or the error text.
Result<int> connectBefore(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the poll below can enforce the deadline;
  // close-on-exec keeps the descriptor out of programs the agent starts.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) {
    return Error{"socket: " + ErrnoText(errno)};
  }
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error{"connect: " + ErrnoText(err)};
  }
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll does not extend the wait. The cast
    // truncates: less than 1 ms left counts as 0 and ends as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Error{"i/o timeout"};
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      int err = errno;
      ::close(fd);
      return Error{"poll: " + ErrnoText(err)};
    }
    // Nothing happened in the time left; the check at the top of the loop then closes the socket
    // and reports the timeout.
    if (ready == 0) {
      continue;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the errno of the failure.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return Error{"connect: " + ErrnoText(err)};
    }
    return fd;
  }
}

Result<std::string> localAddress(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
    return Error{"getsockname: " + ErrnoText(errno)};
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return Error{"inet_ntop: " + ErrnoText(errno)};
  }
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

void publishIp(Source& config, const std::string& ip) {
  config.Update([&ip](GlobalConfig& record) { record.ip = ip; });
}

// Tries every ZooKeeper entry in order, each up to ten times; the local address
// of the first connection is the agent's address.
std::optional<std::string> dialZooKeeper(const Source& config, bool flag, const LocalIpSources& sources) {
  for (const std::string& entry : splitAt(config.Get()->zk, ',')) {
    for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
      auto local = sources.dial(entry, kDialTimeout);
      if (local.ok()) {
        std::string ip = local.value().substr(0, local.value().find(':'));
        if (flag) {
          PLOG("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        return ip;
      }
      PLOG("[ERROR][config][InitLocalIp] get local addr failed", local.error().message, "dial count:", attempt);
      // The pause also follows the tenth failure, before the next entry is tried.
      sources.clock->Sleep(kDialPause);
    }
    PLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", entry);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> DialLocalAddr(const std::string& target, std::chrono::seconds timeout) {
  // Fixed before the lookup, so all addresses of one name share a single timeout instead of
  // getting one each.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = "dial tcp " + target + ": ";
  if (target.empty()) {
    return Error{"dial tcp: missing address"};
  }
  // The last colon separates the port, so colons inside a bracketed host stay with the host:
  // "[::1]:2181" splits into "[::1]" and "2181", and the brackets are then removed.
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    return Error{prefix + "missing port in address"};
  }
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host, as in ":2181", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    return Error{prefix + "lookup " + host + ": " + ::gai_strerror(status)};
  }
  // Overwritten by each failed address, so the caller sees the failure of the last one tried.
  std::string lastError = "no address";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto fd = connectBefore(*address, deadline);
    if (!fd.ok()) {
      lastError = fd.error().message;
      continue;
    }
    auto local = localAddress(fd.value());
    ::close(fd.value());
    ::freeaddrinfo(found);
    if (!local.ok()) {
      return Error{prefix + local.error().message};
    }
    return local;
  }
  ::freeaddrinfo(found);
  return Error{prefix + lastError};
}

void InitLocalIp(Source& config, bool flag, const LocalIpSources& sources) {
  // A listen address found here wins outright: no ZooKeeper server is dialled.
  if (auto ssh = getSSHAddr(sources.paths)) {
    publishIp(config, *ssh);
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", ssh->c_str());
    return;
  }
  if (auto ip = dialZooKeeper(config, flag, sources)) {
    publishIp(config, *ip);
    return;
  }
  if (flag) {
    PFATAL("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  }
  // A running agent keeps serving with the address it has: losing the
  // ZooKeeper servers for a minute is no reason to stop collecting.
  log::ERROR("[config][InitLocalIp] get local addr failed from all zk in ZkList, keep ip in use:", config.Get()->ip);
}

std::optional<IP> parseIP(const std::string& text) {
  IP ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// Scans line by line and stops at the first match. An unreadable file, a read error and the end of
// the file all give std::nullopt, which sends InitLocalIp on to ZooKeeper.
std::optional<std::string> getSSHAddr(const sys::HostPaths& paths) {
  std::string path = paths.Root("etc/ssh/sshd_config");
  auto content = file::ToString(path);
  if (!content.ok()) {
    log::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(), content.error().message.c_str());
    return std::nullopt;
  }
  file::Reader reader(std::move(content).value());
  for (;;) {
    auto line = file::ReadLine(reader);
    if (!line.ok()) {
      log::ERRORF("[config][getSSHAddr] read line of %s failed:%s\n", path.c_str(), line.error().message.c_str());
      return std::nullopt;
    }
    if (!line.value()) {
      return std::nullopt;
    }
    std::string trimmed = trimBlanks(*line.value());
    // The keyword is 13 characters long and must open the trimmed line, so a commented
    // "#ListenAddress" is passed over.
    if (trimmed.size() < 13 || trimmed.rfind("ListenAddress", 0) != 0) {
      continue;
    }
    std::vector<std::string> fields = splitAt(trimmed, ' ');
    if (fields.size() == 2 && checkAddr(fields[1])) {
      return fields[1];
    }
  }
}

bool checkAddr(const std::string& addr) {
  // The wildcard addresses stand for every interface and name no single host address.
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") {
    return false;
  }
  auto ip = parseIP(addr);
  return ip && isPriviteIP(*ip);
}

bool isPriviteIP(const IP& ip) {
  // Only IPv4 (plain or ::ffff:-mapped) can be private. Loopback and link-local
  // addresses lie outside the three ranges, so they are never private either.
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) {
      return false;
    }
  }
  if (ip[10] != 0xff || ip[11] != 0xff) {
    return false;
  }
  uint8_t first = ip[12];
  uint8_t second = ip[13];
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

}  // namespace agent::config
