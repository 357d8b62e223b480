#include "log/file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <list>
#include <thread>
#include <vector>

#include "common/thread_name.h"

namespace agent::log {
namespace {

// Writers alive in the process, for WaitAllWritersWritten. Leaked on purpose: writer
// tasks may still run while static objects are destroyed at exit.
struct Registry {
  std::mutex mu;
  std::list<std::weak_ptr<FileWriter>> writers;
};

Registry& Writers() {
  static auto* registry = new Registry;
  return *registry;
}

void Register(const std::shared_ptr<FileWriter>& writer) {
  Registry& r = Writers();
  std::lock_guard lock(r.mu);
  r.writers.remove_if([](const std::weak_ptr<FileWriter>& w) { return w.expired(); });
  r.writers.push_back(writer);
}

// Write errors are ignored: a full disk must not stop the agent.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::shared_ptr<FileWriter> FileWriter::Start(int fd) {
  std::shared_ptr<FileWriter> writer(new FileWriter(fd));
  Register(writer);
  std::thread([writer] {
    NameThisThread("log-writer");
    writer->Run();
  }).detach();
  return writer;
}

void FileWriter::Enqueue(std::string line) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return queue_.size() + inFlight_ < kQueueCapacity; });
  queue_.push_back(std::move(line));
  ++queued_;
  changed_.notify_all();
}

void FileWriter::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

void FileWriter::WaitWritten() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  changed_.wait(lock, [&] { return written_ >= target; });
}

void FileWriter::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) {
      break;  // stopping and drained
    }
    // Take everything queued and write it with one call; the lines keep their place
    // in the capacity until written, so callers still wait at 1000 lines.
    batch.clear();
    const size_t taken = queue_.size();
    for (std::string& line : queue_) {
      batch += line;
    }
    queue_.clear();
    inFlight_ = taken;
    lock.unlock();
    WriteAll(fd_, batch);
    lock.lock();
    inFlight_ = 0;
    written_ += taken;
    changed_.notify_all();
  }
  ::close(fd_);
}

void WaitAllWritersWritten() {
  std::vector<std::shared_ptr<FileWriter>> live;
  {
    Registry& r = Writers();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.writers) {
      if (auto writer = w.lock()) {
        live.push_back(std::move(writer));
      }
    }
  }
  for (const auto& writer : live) {
    writer->WaitWritten();
  }
}

}  // namespace agent::log
