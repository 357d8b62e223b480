#pragma once

// File helpers shared by the collectors and the configuration: whole-file reads
// and a line reader that hands out lines of any length.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace agent::file {

// True when the status of `path` can be read (it exists and is reachable).
bool IsExist(const std::string& path);

// The whole file as text, or the open/read error.
Result<std::string> ToString(const std::string& path);

// The whole file with white space removed at both ends.
Result<std::string> ToTrimString(const std::string& path);

// A buffered reader over a file or over text already in memory.
class Reader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit Reader(std::string text);
  // A reader of the file at `path` that reads `bufferSize` bytes at a time.
  static Result<std::unique_ptr<Reader>> Open(const std::string& path, std::size_t bufferSize = kBufferSize);
  ~Reader();

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  friend Result<bool> ReadLine(Reader& reader, std::string& line);

  Reader(int fd, std::string path, std::size_t bufferSize);
  // Replaces the buffered bytes with the next chunk of input; an empty buffer
  // afterwards means the end of the input.
  Status fill();

  int fd_ = -1;
  std::string path_;
  std::string text_;
  std::size_t text_offset_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferSize_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The next line without its "\n" or "\r\n", however long; std::nullopt at the
// end of the text. A last line without a line end is returned as a line and the
// end comes with the next call. An error is a failed read of the underlying file.
Result<std::optional<std::string>> ReadLine(Reader& reader);

// ReadLine into `line`, whose storage is kept from line to line: true with
// the next line, false (and `line` empty) at the end of the text.
Result<bool> ReadLine(Reader& reader, std::string& line);

// Same contract as ReadLine; both names are used by readers of /proc files.
inline Result<std::optional<std::string>> ReadLineNew(Reader& reader) { return ReadLine(reader); }

}  // namespace agent::file
