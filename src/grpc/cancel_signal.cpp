#include "grpc/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace agent::grpc {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void CancelSignal::Raise() {
  if (fd_ >= 0) {
    // Nobody reads the counter, so it stays readable for every later call.
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

}  // namespace agent::grpc
