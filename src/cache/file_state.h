#pragma once

// Which spill files are being written right now. The resender leaves a marked
// file alone, so a batch is never appended to a file that is being delivered
// and deleted. Entries live 3600 seconds after they were last set and are
// purged every 36000 seconds; an expired entry reads as absent before that.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/clock.h"

namespace agent::cache {

// The writing mark of a spill file.
enum class FileOperate : bool { UnLock = false, Lock = true };
inline bool ToBool(FileOperate op) { return op == FileOperate::Lock; }

struct FileStateLock {
  std::mutex mu;  // serialises changes of the mark; readers go without it
  std::atomic<bool> IsWriting{false};
  std::string FileName;
};

class FileStateMap {
 public:
  static constexpr std::chrono::seconds kEntryLifetime{3600};
  static constexpr std::chrono::seconds kPurgeInterval{36000};

  explicit FileStateMap(Clock& clock);

  // Sets the mark of `name` (a bare file name) and restarts its lifetime.
  void ModifyFileState(const std::string& name, FileOperate op);
  // The mark of `name`; false when there is no live entry.
  bool GetFileState(const std::string& name);
  // Entries held, expired ones included until the next purge.
  std::size_t Size();
  // How many times a mark was set so far: every spill write sets two, so the
  // resender learns of writes without listing the directory.
  uint64_t Changes() const { return changes_.load(); }

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    std::chrono::steady_clock::time_point expires;
  };

  void purgeIfDue(std::chrono::steady_clock::time_point now);

  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::chrono::steady_clock::time_point nextPurge_;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace agent::cache
