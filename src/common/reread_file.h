#pragma once

// A file read whole again and again, as the /proc files sampled every second
// are: a procfs file is opened once and re-read from its start into the same
// buffer, which saves the path lookup, the open and the close of every
// reading, and the allocation of a new string; procfs makes each read from
// the start produce the file anew. Any other file (a fixture tree standing in
// for /proc, whose files are replaced between readings) is opened anew at
// every reading. A failed read closes the file, so the next reading opens it
// again.

#include <string>
#include <string_view>

#include "common/result.h"

namespace agent::file {

class RereadFile {
 public:
  explicit RereadFile(std::string path);
  ~RereadFile();
  RereadFile(const RereadFile&) = delete;
  RereadFile& operator=(const RereadFile&) = delete;

  const std::string& Path() const { return path_; }

  // The whole content now, or the error with the text ToString gives; the
  // view stays valid until the next Read. Not for use by two tasks at once.
  Result<std::string_view> Read();

 private:
  void close();

  const std::string path_;
  int fd_ = -1;
  bool keepOpen_ = false;  // the open file is a procfs file
  std::string buffer_;
};

}  // namespace agent::file
