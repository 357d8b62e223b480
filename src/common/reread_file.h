#pragma once

// A file read whole again and again, as the /proc files sampled every second
// are: opened once and re-read from its start into the same buffer, which
// saves the path lookup, the open and the close of every reading, and the
// allocation of a new string. procfs makes each read from the start produce
// the file anew. A failed read closes the file, so the next reading opens it
// again (a file replaced meanwhile is then found).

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
  std::string buffer_;
};

}  // namespace agent::file
