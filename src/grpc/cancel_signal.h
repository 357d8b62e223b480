#pragma once

// A latch that calls wait on beside their socket: once raised, every call in
// flight ends at once and every later one ends before it sends anything. A
// stopping agent must not wait out a call's deadline before it spills the
// batch.

namespace agent::grpc {

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void Raise();

  // Readable once raised; -1 when the system had no descriptor to give, and
  // then calls run to their deadline.
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace agent::grpc
