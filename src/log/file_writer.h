#pragma once

// One open log file and the task that writes queued lines into it, so callers
// never wait for the disk (only for room in the queue).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace agent::log {

class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  static constexpr size_t kQueueCapacity = 1000;

  // Takes ownership of fd and starts the writer task.
  static std::shared_ptr<FileWriter> Start(int fd);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one finished line; waits while the queue is full. Must not be called after Stop.
  void Enqueue(std::string line);

  // No more lines will come: the task writes what is queued, closes the file and ends.
  void Stop();

  // Returns once every line queued before the call has been written (or failed to).
  void WaitWritten();

  // Valid until Stop.
  int fd() const { return fd_; }

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  void Run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable changed_;  // lines queued, room made, lines written or stop
  std::deque<std::string> queue_;
  size_t inFlight_ = 0;   // taken from the queue, not yet written: still count against the capacity
  uint64_t queued_ = 0;   // lines ever queued
  uint64_t written_ = 0;  // lines ever written
  bool stopping_ = false;
};

// Waits until every line queued so far on any writer of the process has been written,
// including writers that were stopped and are still draining.
void WaitAllWritersWritten();

}  // namespace agent::log
