#pragma once

// Readings of /proc/diskstats. The number of words on a line depends on the
// kernel (14 up to 4.17, 18 from 4.18 to 5.4, 20 from 5.5 on, as discard and
// flush counters were added), so a line is taken only when its length fits
// the running kernel's release.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/reread_file.h"
#include "common/result.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"

namespace agent::sys {

// Major and minor number of a kernel release such as "5.10.0-28-amd64".
struct KernelVersion {
  uint64_t Major = 0;
  uint64_t Minor = 0;

  // Whether a /proc/diskstats line of `size` words fits this kernel; a line
  // that does not is logged.
  bool Compare(size_t size) const;
};

// Parses the first two dot-separated parts of `release`. A release without a
// "." is logged here (the only parse failure that is); a part that is not a
// number is returned as an error only.
Result<KernelVersion> GeneKernelVersion(std::string_view release);

// Whether a line of `size` words fits the kernel of `release`; false when the
// release does not parse.
bool CheckKernelRelease(std::string_view release, size_t size);

// One line of /proc/diskstats: the first fourteen columns (the discard and
// flush counters of newer kernels are not kept).
struct DiskStats {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // When the reading began; the same for every line of one reading.
  std::chrono::system_clock::time_point TS;

  bool operator==(const DiskStats&) const = default;
};

// The lines of `text` in file order, each stamped `ts`. Skipped: a device
// that never completed a read (fourth word "0") and a line whose length does
// not fit the kernel of `release` (every line while the release is empty or
// does not parse). A number that does not parse fails the whole reading.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              std::chrono::system_clock::time_point ts);

// Reads <procfs>/diskstats, stamped with `clock`'s time before the read.
Result<std::vector<DiskStats>> ListDiskStats(const HostPaths& paths, const KernelRelease& release, Clock& clock);
// The same from a kept-open <procfs>/diskstats (the one-second sampler's).
Result<std::vector<DiskStats>> ListDiskStats(file::RereadFile& diskstats, const KernelRelease& release, Clock& clock);

}  // namespace agent::sys
