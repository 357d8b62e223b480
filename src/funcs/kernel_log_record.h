#pragma once

// The kernel-log progress file "kernel.record" in the log directory: the Unix
// second of the last kernel line processed, so that a restarted follower skips
// the lines it has already seen.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace agent::funcs {

inline constexpr char kKernelRecordName[] = "kernel.record";

// Option 0 reads the progress file in `dir` and returns its number; option 1
// writes `logTime` into it and returns it; any other option fails with "bad
// option". Failures are logged here.
Result<int64_t> readOrWriteData(int64_t logTime, int option, const std::string& dir);

// Writes `content` from the first byte of the file `name` (created with mode
// 0777 less the umask when missing) and cuts off whatever was beyond it.
Status writeDateToFile(const std::string& name, const std::string& content);

}  // namespace agent::funcs
