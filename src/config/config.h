#pragma once

// The configuration source: the current record is read without locks by
// every task and replaced whole (load, reload) or value by value (run-time
// writes, copy-on-write), so a reader always sees one consistent record. The
// agent owns one source and hands it to every part that reads the
// configuration, so a reload reaches them all.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "config/config_json.h"
#include "config/global_config.h"

namespace agent::config {

class Source {
 public:
  // Starts with an empty record.
  Source();
  explicit Source(GlobalConfig record);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The current record; never null.
  std::shared_ptr<const GlobalConfig> Get() const { return current_.load(); }

  // Replaces the current record as a whole.
  void Set(std::shared_ptr<const GlobalConfig> record) { current_.store(std::move(record)); }

  // Copies the current record, applies `edit` to the copy and publishes it;
  // concurrent edits are never lost.
  void Update(const std::function<void(GlobalConfig&)>& edit);

  // The path given to the last LoadConfig; the reload route loads it again.
  std::string ConfigFile() const;
  void SetConfigFile(std::string path);

 private:
  std::atomic<std::shared_ptr<const GlobalConfig>> current_;
  mutable std::mutex pathMu_;
  std::string path_;  // guarded by pathMu_
};

// Reads and decodes the file at `path` and makes it the current record of
// `source`; `flag` decides whether the success line goes to the process
// logger. A failure (empty path, missing, unreadable or invalid file) leaves
// the current record as it was and returns the loader's message. `findings`
// (for the configuration check) receives every decoding error and unknown key.
Status TryLoadConfig(Source& source, const std::string& path, bool flag, DecodeFindings* findings = nullptr);

// TryLoadConfig for start-up: a failure ends the process with status 1 and
// the loader's message on the process logger.
void LoadConfig(Source& source, const std::string& path, bool flag);

}  // namespace agent::config
