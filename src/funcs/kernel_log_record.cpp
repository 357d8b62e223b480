/*
 * Keeps one decimal number in a small file and reads it back. readOrWriteData picks the direction:
 * reading goes through readRecord and a strict parse, writing through writeDateToFile. Both open
 * the file with openRecord, so even a read creates a missing file. No lock is taken on the file or
 * in the process.
 */
#include "funcs/kernel_log_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/errno_text.h"
#include "log/log.h"

namespace agent::funcs {
namespace {

std::string recordPath(const std::string& dir) { return dir + "/" + kKernelRecordName; }

// Opened for reading and writing, created when missing, as the record always is.
int openRecord(const std::string& name) { return ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777); }

// Returns the whole content. An empty file, including one just created by the open, is reported as
// the error "EOF" and not as an empty string.
Result<std::string> readRecord(const std::string& name) {
  int fd = openRecord(name);
  if (fd < 0) return Error{"open " + name + ": " + ErrnoText(errno)};
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error{"read " + name + ": " + ErrnoText(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return Error{"EOF"};
  return text;
}

}  // namespace

Status writeDateToFile(const std::string& name, const std::string& content) {
  int fd = openRecord(name);
  if (fd < 0) {
    Error error{"open " + name + ": " + ErrnoText(errno)};
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n", error.message.c_str());
    return error;
  }
  // Cutting the file after the number keeps a shorter number from leaving the
  // tail of a longer one behind.
  ssize_t n = ::pwrite(fd, content.data(), content.size(), 0);
  // Kept for the message below, because the later calls can change errno.
  int err = errno;
  // The cut happens only after a complete write. Writing "99" over "1700" first leaves "9900", and
  // cutting at 2 bytes leaves "99".
  if (n == static_cast<ssize_t>(content.size()) && ::ftruncate(fd, n) != 0) {
    // Marks a failed cut as a failed write, so that both end in the same error branch.
    n = -1;
    err = errno;
  }
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) {
    // A count that is not negative but too small sets no errno, hence the fixed text.
    Error error{"write " + name + ": " + (n < 0 ? ErrnoText(err) : std::string("short write"))};
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n", error.message.c_str());
    return error;
  }
  return {};
}

Result<int64_t> readOrWriteData(int64_t logTime, int option, const std::string& dir) {
  const std::string name = recordPath(dir);
  switch (option) {
    case 0: {
      Result<std::string> text = readRecord(name);
      if (!text.ok()) {
        log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                    text.error().message.c_str());
        return text.error();
      }
      const std::string& all = text.value();
      // The number ends at the first blank, or at the end of the text when there is none.
      const std::string number = all.substr(0, all.find(' '));
      int64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // The whole word has to be a number: "12x" stops at the x and fails, and so does a number
      // followed by a newline or one too large for 64 bits.
      if (ec != std::errc() || end != number.data() + number.size()) {
        Error error{"strconv.ParseInt: parsing \"" + number + "\": invalid syntax"};
        log::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %s\n", error.message.c_str());
        return error;
      }
      return value;
    }
    case 1: {
      Status written = writeDateToFile(name, std::to_string(logTime));
      // Not logged here, since writeDateToFile has already done so.
      if (!written.ok()) return written.error();
      return logTime;
    }
    default:
      return Error{"bad option"};
  }
}

}  // namespace agent::funcs
