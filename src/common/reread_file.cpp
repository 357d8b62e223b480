/*
 * Reads a whole file into a buffer kept between calls. Read opens the file if no descriptor is
 * held, notes whether it is on procfs, then reads by offset until the end. Only a procfs
 * descriptor outlives a successful read.
 */
#include "common/reread_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"

namespace agent::file {
namespace {

constexpr std::size_t kFirstSize = 4096;

Error osError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + ErrnoText(err)};
}

}  // namespace

RereadFile::RereadFile(std::string path) : path_(std::move(path)) {}

RereadFile::~RereadFile() { close(); }

void RereadFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::string_view> RereadFile::Read() {
  if (fd_ < 0) {
    do {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      return osError("open", path_, errno);
    }
    struct statfs fs {};
    // A failed fstatfs counts as not procfs, which costs only a reopening at the next reading.
    keepOpen_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }
  if (buffer_.size() < kFirstSize) {
    buffer_.resize(kFirstSize);
  }
  std::size_t used = 0;
  for (;;) {
    // Grown before the read: a request for zero bytes would return 0 and pass for the end of the
    // file.
    if (used == buffer_.size()) {
      // Kept at its largest: the next reading fits at once.
      buffer_.resize(buffer_.size() * 2);
    }
    const ssize_t n = ::pread(fd_, buffer_.data() + used, buffer_.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      close();
      return osError("read", path_, err);
    }
    if (n == 0) {
      if (!keepOpen_) {
        close();
      }
      return std::string_view(buffer_.data(), used);
    }
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace agent::file
