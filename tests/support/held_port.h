#pragma once

// A TCP port nobody serves, for as long as the test needs it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::testing {

// A port of the system's choosing, bound on every IPv4 address without
// listening and without address reuse: until the destructor no other socket
// can bind it, on any address, and a connection to it is refused. A port
// closed right after the system handed it out could be taken by another
// test in the meantime.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when no port could be had.
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace agent::testing
