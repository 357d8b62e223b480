/*
 * Builds paths under a configurable root and reads whole files from them, turning a failed system
 * call into an error that names the operation, the path and the cause.
 */
#include "sys/root_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::sys {
namespace {

// "open /proc/stat: no such file or directory": the system's message in lower
// case after the operation and path.
Error fileError(const char* op, const std::string& path, int err) {
  // The text is copied because the first letter is changed: "No such file or directory" becomes
  // "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error{std::string(op) + " " + path + ": " + text};
}

}  // namespace

std::string RootPath(const std::string& root, std::string_view path) {
  std::string base = root;
  // With the trailing slashes gone, "/" becomes empty and "/fixture/" plus "/proc/stat" gives
  // "/fixture/proc/stat".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + std::string(path);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fileError("open", path, errno);
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      break;
    }
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (errno == EINTR) {
      continue;
    }
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fileError("read", path, err);
  }
  ::close(fd);
  return content;
}

}  // namespace agent::sys
