#pragma once

// Follows a text file as it grows, from its first byte on, and hands over each
// whole line. Log rotation is followed: when the name comes to stand for
// another file (renamed away and re-created, or deleted and re-created) the
// rest of the old file is read and the new one is followed from its start;
// when the file shrinks (truncated in place) it is read again from its start.
// Changes are learned from inotify on the file's directory, so an idle
// follower sleeps in the kernel.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sys/line_assembler.h"

namespace agent::sys {

class FileFollower {
 public:
  // A line without its "\n" (or "\r\n"), of any length; a line longer than
  // LineAssembler::kKeptCapacity leaves no buffer of its size behind.
  using LineHandler = LineAssembler::LineHandler;

  FileFollower(std::string path, LineHandler onLine);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Follows until Stop(), on the calling task. A file that does not exist yet
  // is waited for. Fails at once when the directory cannot be watched.
  Status Run();

  // Makes Run return soon; callable from any task, before or during Run.
  void Stop();

 private:
  void reopenIfReplaced();
  void openFile();
  void closeFile();
  void readToEnd();

  std::string path_;
  std::string name_;
  LineHandler onLine_;
  int stopFd_ = -1;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  off_t offset_ = 0;
  LineAssembler lines_;
};

}  // namespace agent::sys
