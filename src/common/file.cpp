/*
 * Reads files either whole, through ToString and ToTrimString, or line by line through a Reader
 * and ReadLine. A Reader serves a descriptor or a text in memory through the same buffer: begin_
 * to end_ marks the bytes not yet consumed, ReadLine moves begin_ forward, and fill loads the next
 * chunk once nothing is left. System errors become an Error with the operation, the path and the
 * system's text.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errno_text.h"

namespace agent::file {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + ErrnoText(err)};
}

Result<int> openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return osError("open", path, errno);
  }
  return fd;
}

// read(2) that retries interrupted calls.
ssize_t readSome(int fd, char* out, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// A fixed set of characters, independent of the locale; unlike std::isspace it is also well
// defined for negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ToString(const std::string& path) {
  auto fd = openForReading(path);
  if (!fd.ok()) {
    return fd.error();
  }
  std::string content;
  char chunk[65536];
  // Reads until read returns 0 instead of relying on the file size, because files under /proc
  // commonly report a size of 0.
  for (;;) {
    ssize_t n = readSome(fd.value(), chunk, sizeof chunk);
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd.value());
      return osError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd.value());
  return content;
}

Result<std::string> ToTrimString(const std::string& path) {
  auto content = ToString(path);
  if (!content.ok()) {
    return content;
  }
  const std::string& text = content.value();
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) {
    ++begin;
  }
  // For text made up only of white space, `begin` has already reached `end`, so this loop does not
  // run and the result is empty.
  while (end > begin && isSpace(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

Reader::Reader(std::string text) : text_(std::move(text)), buffer_(new char[kBufferSize]), bufferSize_(kBufferSize) {}

Reader::Reader(int fd, std::string path, std::size_t bufferSize)
    : fd_(fd), path_(std::move(path)), buffer_(new char[bufferSize]), bufferSize_(bufferSize) {}

Reader::~Reader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path, std::size_t bufferSize) {
  auto fd = openForReading(path);
  if (!fd.ok()) {
    return fd.error();
  }
  // The Reader owns the descriptor from here on and closes it in its destructor.
  return std::unique_ptr<Reader>(new Reader(fd.value(), path, bufferSize));
}

Status Reader::fill() {
  // Discards the window, so fill may only be called once it is consumed. Resetting first also
  // leaves it empty when the read fails.
  begin_ = 0;
  end_ = 0;
  // A negative descriptor means the text in memory is the source. Once text_offset_ reaches its
  // size, 0 bytes are copied and the window stays empty, which ReadLine takes as the end.
  if (fd_ < 0) {
    std::size_t n = std::min(bufferSize_, text_.size() - text_offset_);
    std::memcpy(buffer_.get(), text_.data() + text_offset_, n);
    text_offset_ += n;
    end_ = n;
    return {};
  }
  ssize_t n = readSome(fd_, buffer_.get(), bufferSize_);
  if (n < 0) {
    return osError("read", path_, errno);
  }
  end_ = static_cast<std::size_t>(n);
  return {};
}

Result<bool> ReadLine(Reader& reader, std::string& line) {
  line.clear();
  for (;;) {
    if (reader.begin_ < reader.end_) {
      const char* start = reader.buffer_.get() + reader.begin_;
      std::size_t available = reader.end_ - reader.begin_;
      const void* newline = std::memchr(start, '\n', available);
      if (newline != nullptr) {
        std::size_t length = static_cast<const char*>(newline) - start;
        line.append(start, length);
        reader.begin_ += length + 1;
        // The "\r" of a "\r\n" may have arrived with the previous chunk.
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return true;
      }
      // No line feed in this chunk: the part is kept and the search goes on in the next. With a
      // 3-byte buffer, "ab\r\ncd" arrives as "ab\r" and "\ncd"; the second chunk completes the
      // line, and the "\r" is dropped from its end.
      line.append(start, available);
      reader.begin_ = reader.end_;
    }
    if (Status read = reader.fill(); !read.ok()) {
      return read.error();
    }
    if (reader.begin_ == reader.end_) {
      // At the end of the input, a last line without a line feed still counts as a line, while a
      // final line feed adds no empty line after it.
      return !line.empty();
    }
  }
}

Result<std::optional<std::string>> ReadLine(Reader& reader) {
  std::string line;
  auto more = ReadLine(reader, line);
  if (!more.ok()) {
    return more.error();
  }
  if (!more.value()) {
    // An empty optional means the end of the input; a blank line comes back as an optional holding
    // an empty string.
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace agent::file
