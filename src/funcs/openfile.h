#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "funcs/collector.h"
#include "sys/host_paths.h"

namespace agent::funcs {

// The one error value meaning "limits.conf sets no hard open-file limit for
// all users". Callers recognise it by identity (the same pointer), never by
// its text, "/etc/security/limits.conf is commented, limit unable", which an
// unrelated failure could carry too.
const std::shared_ptr<const Error>& LimitUnable();

// The words of one line of a file, or an error; `err` is null on success.
struct FileFields {
  std::vector<std::string> fields;
  std::shared_ptr<const Error> err;
};

// Mode 0: the words of the file's first line. Mode 1: the words of the first
// "* hard nofile <limit>" line of exactly four words, or LimitUnable() when
// there is none. Any other mode, and an empty file in mode 0, fail with
// "bad mode".
FileFields getSysOpenFileStat(const std::string& path, int mode);

// Open file handles in use, the fraction of the maximum in use (not in
// percent) and the maximum: the smaller of fs.file-max and the hard nofile
// limit for all users. Reads <procfs>/sys/fs/file-nr, <procfs>/sys/fs/file-max
// and <rootfs>/etc/security/limits.conf.
CollectResult OpenFileNum(const sys::HostPaths& paths);

}  // namespace agent::funcs
