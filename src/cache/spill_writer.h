#pragma once

// The writing side of the disk spill. A batch that cannot be delivered now is
// appended, one JSON line per value, to a spill file named by the Unix second
// of its creation. A file takes appends only while it is younger than
// `resend.splittime`; the resender reads only older ones, so writer and reader
// keep to different files.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cache/delivery_env.h"
#include "cache/file_state.h"
#include "common/result.h"

namespace agent::cache {

// Writes up to `size` bytes of `data` to `fd` as write(2) does: the number of
// bytes written, or -1 with errno set. Tests hand in one that fails part-way.
using WriteFn = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

// write(2) itself.
ssize_t SystemWrite(int fd, const char* data, std::size_t size);

class SpillWriter {
 public:
  SpillWriter(const DeliveryEnv& env, FileStateMap& states, WriteFn write = SystemWrite);

  // Appends `items` to the current spill file of the directory `dataFileAddr`,
  // creating the directory or a new file when needed. Returns the number of
  // values written; a batch that finds no file is logged as lost, and what
  // did not reach the file is counted as lost in the statistics.
  int64_t startToStore(const std::string& dataFileAddr, const Batch& items);

 private:
  // The name of the file to append to in `dataDir`: its newest file while that
  // is young enough, else a new file named by the current second. Empty when
  // the directory cannot be created or listed or the file cannot be created.
  // Called with `mu_` held.
  std::string getDataFileName(const std::string& dataDir);
  // startToStore without the count of losses; `mu_` held.
  int64_t store(const std::string& dataFileAddr, const Batch& items);

  const DeliveryEnv& env_;
  FileStateMap& states_;
  WriteFn write_;
  // One batch is written at a time: the flush and the stop-time spill share
  // this writer.
  std::mutex mu_;
  // Creation second of the file this process created last, per directory, so
  // that a gray spill never goes to a name chosen for the primary directory.
  std::map<std::string, int64_t> storeTimeStamp_;
};

// Appends `pbArr` to `path`, one JSON line per value (an empty line for a value
// without a JSON form), marking the file as being written meanwhile. A file
// whose last line is torn (a crash or a full disk in the middle of an earlier
// write) first gets that line ended, so that the new lines stay whole. Returns
// the number of values whose whole line reached the file; each of the others
// is logged.
int64_t StoreThroughBuff(const std::string& path, const Batch& pbArr, FileStateMap& states,
                         const WriteFn& write = SystemWrite);

// True when `path` can be examined; any error reads as false.
bool PathExists(const std::string& path);

// Creates or truncates `fileName` (mode 0666 before the umask) and closes it.
Status CreateFile(const std::string& fileName);

}  // namespace agent::cache
