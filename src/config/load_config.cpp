/*
 * Reads and parses the configuration file, then puts the result into the shared source.
 * TryLoadConfig reports failure as a Status, while LoadConfig runs the same steps and passes the
 * failure message to PFATAL.
 */
#include <memory>
#include <string>

#include "common/file.h"
#include "config/config.h"
#include "config/config_json.h"
#include "log/log.h"

namespace agent::config {

Status TryLoadConfig(Source& source, const std::string& path, bool flag, DecodeFindings* findings) {
  if (path.empty()) {
    return Error{"[ERROR][config][LoadConfig] use -c to specify configuration file"};
  }
  if (!file::IsExist(path)) {
    return Error{log::JoinArgs("[ERROR][config][LoadConfig] config file:", path,
                               "is not existent. maybe you need `mv cfg.example.json cfg.json`")};
  }
  // The path is recorded before the read, so it is kept even when reading or parsing fails below.
  source.SetConfigFile(path);
  auto content = file::ToString(path);
  if (!content.ok()) {
    return Error{
        log::JoinArgs("[ERROR][config][LoadConfig] read config file:", path, "fail:", content.error().message)};
  }
  auto record = ParseConfig(content.value(), findings);
  if (!record.ok()) {
    return Error{
        log::JoinArgs("[ERROR][config][LoadConfig] parse config file:", path, "fail:", record.error().message)};
  }
  // Reached only after a complete parse, so a failed load leaves the previous record in place.
  source.Set(std::make_shared<const GlobalConfig>(std::move(record).value()));
  if (flag) {
    PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
  }
  return {};
}

void LoadConfig(Source& source, const std::string& path, bool flag) {
  Status loaded = TryLoadConfig(source, path, flag);
  if (!loaded.ok()) {
    PFATAL(loaded.error().message);
  }
}

}  // namespace agent::config
