#pragma once

// A spill file that outlived `resend.retentiontime` is deleted unsent. What it
// held is counted on the way, so the loss shows in the statistics and the log
// rather than vanishing with the file.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace agent::cache {

struct Expiry {
  // Whether the file is gone; a file that stays is tried again at the next
  // listing and is not counted.
  Status removed;
  // The lines it held (a last line without a line feed included), or why
  // they could not be counted. Every line stands for one value: the writer
  // leaves an empty line for a value without a JSON form.
  Result<int64_t> lines = Error{"not removed"};
};

// Deletes the spill file at `path` and counts the lines it held. The lines
// are counted through a descriptor opened before the deletion, and only once
// the deletion succeeded, so a file that cannot be deleted is not read again
// at every listing. A file that cannot be read is deleted all the same: its
// values could not be resent either.
Expiry RemoveExpired(const std::string& path);

}  // namespace agent::cache
