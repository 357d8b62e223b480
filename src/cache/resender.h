#pragma once

// The reading side of the disk spill: a task per spill directory replays the
// spill files, newest first, in chunks of 1000 values, deletes a file once all
// of it has been delivered, and drops files older than `resend.retentiontime`,
// counting and logging what they held. A file that cannot be opened or read
// is passed over (and reported once), so it holds up none of the older ones.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/delivery_env.h"
#include "cache/file_state.h"
#include "cache/spill_names.h"

namespace agent::cache {

// Which cluster a spill directory holds values for.
enum class Direction { kPrimary, kGray };

// What became of one spill file in a pass.
enum class FileResult {
  kDelivered,   // all of it was delivered, and the file deleted
  kUnreadable,  // it could not be opened or read: passed over, kept
  kKept,        // a chunk was not delivered, the agent stops, or a write reached it: kept
};

class Resender {
 public:
  static constexpr std::size_t kChunkSize = 1000;
  // Pacing: pauses between chunks are bounded by 5 / percent seconds (33).
  static constexpr double kPercent = 0.15;
  static constexpr int kWaitTime = static_cast<int>(5 / kPercent);
  // Spill files are read this many bytes at a time.
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  // A line buffer or a value whose storage grew past this is given back after
  // use rather than kept for the next line: one huge line must not hold its
  // memory for the rest of a pass, which may last hours.
  static constexpr std::size_t kKeptStorageBytes = 1024 * 1024;

  // `latestFileName` is shared by the resenders of both directories.
  Resender(const DeliveryEnv& env, FileStateMap& states, std::atomic<int64_t>& latestFileName);

  // One pass over `dataDir`: Look, then Send what it found.
  void Pass(const std::string& dataDir, Direction direct);

  // The first, quick part of a pass: the eligible files of `dataDir`, by
  // ascending name (deleting the expired ones on the way, each read once to
  // count its lines: about a quarter of a second per GiB cached). Skipped, at the
  // cost of one stat, while nothing can have changed since a look that found
  // nothing to send: the directory's modification time is the same, the
  // spill writer has not written, the settings are the same and no listed
  // file has reached the age at which it becomes eligible or expires.
  std::vector<int64_t> Look(const std::string& dataDir, Direction direct);

  // The rest of a pass, which may take minutes: notes the newest of `found`
  // as the pass's latest file, then delivers the files newest first, until
  // one of them is not fully delivered; an unreadable one is passed over.
  void Send(const std::string& dataDir, const std::vector<int64_t>& found, Direction direct);

  // The eligible spill files of `dataDir` (old enough, not being written), by
  // ascending name; deletes the expired ones on the way, counting their
  // values as expired for `direct`'s cluster.
  std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir, Direction direct);

  // Delivers the whole file at `path` and deletes it.
  FileResult ReadThroughBuff(const std::string& path, Direction direct);

  // Retries `mvs` after random pauses of up to `waitTime` - 1 seconds for as
  // long as the newest eligible primary spill file stays the one noted at the
  // start of the pass.
  bool persistentSend(const Batch& mvs, Direction direct, int waitTime);

  // True when the newest eligible file of the primary spill directory is no
  // longer the one noted at the start of the pass.
  bool checkLatestFileChange();

  // Three attempts at delivering `value`.
  bool sendData(const Batch& value, Direction direct);

 private:
  // A listing: the eligible files, and the first second at which a file that
  // is not eligible now may become so or expire (none when the listing is
  // incomplete: an error, or a file under its writer).
  struct Listing {
    std::vector<int64_t> eligible;
    std::optional<int64_t> nextChange;
  };
  Listing list(int64_t nowTime, const std::string& dataDir, Direction direct);
  // Deletes the expired file `name` of `dataDir`; false when it stays.
  bool expire(const std::string& dataDir, const std::string& name, Direction direct);
  // Notes the file at `path` as unreadable; true (and counted) the first time
  // since it was last read to its end, when the caller logs why.
  bool newlyUnreadable(const std::string& path);
  // Forgets the unreadable files of `dataDir` that are no longer among
  // `entries`, so that a file of the same name made later is reported again.
  void forgetVanished(const std::string& dataDir, const std::vector<DirEntry>& entries);

  // What a pass that found nothing to send saw.
  struct Quiet {
    std::string dir;
    int64_t dirModified;  // nanoseconds
    uint64_t writes;      // FileStateMap::Changes()
    int64_t splitTime;
    int64_t retentionTime;
    int64_t nextChange;
  };
  bool stillQuiet(const std::string& dataDir, int64_t now) const;

  const DeliveryEnv& env_;
  FileStateMap& states_;
  std::atomic<int64_t>& latestFileName_;
  std::optional<Quiet> quiet_;
  // The files reported as unreadable and not read to their end since: each
  // is logged and counted once, not at every pass.
  std::set<std::string> unreadable_;
};

}  // namespace agent::cache
