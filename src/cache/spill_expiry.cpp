/*
 * Deletes an expired file and counts its lines through a descriptor opened beforehand, since an
 * open descriptor keeps the contents readable after the name is gone.
 */
#include "cache/spill_expiry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/errno_text.h"

namespace agent::cache {
namespace {

constexpr std::size_t kCountBufferSize = 64 * 1024;

Result<int64_t> countLines(int fd, const std::string& path) {
  std::unique_ptr<char[]> buffer(new char[kCountBufferSize]);
  int64_t lines = 0;
  // Starts as a line feed so that an empty file counts 0 lines.
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kCountBufferSize);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error{"read " + path + ": " + ErrnoText(errno)};
    }
    if (n == 0) {
      break;
    }
    const char* p = buffer.get();
    const char* const end = p + n;
    while (const void* feed = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(feed) + 1;
    }
    // Carried across reads, as only the file's final byte matters; n is above 0 here.
    last = end[-1];
  }
  // "a\nb" has one feed and ends in 'b', giving 2; "a\nb\n" also gives 2.
  return last == '\n' ? lines : lines + 1;
}

}  // namespace

Expiry RemoveExpired(const std::string& path) {
  // Non-blocking: a special file mounted over the name must not hold the
  // listing up.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Saved now because unlink may overwrite errno.
  const int openErrno = errno;
  Expiry expiry;
  // On failure lines keeps its initial "not removed" error.
  if (::unlink(path.c_str()) != 0) {
    expiry.removed = Error{"remove " + path + ": " + ErrnoText(errno)};
  } else if (fd < 0) {
    expiry.lines = Error{"open " + path + ": " + ErrnoText(openErrno)};
  } else {
    expiry.lines = countLines(fd, path);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return expiry;
}

}  // namespace agent::cache
