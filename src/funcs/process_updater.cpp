/*
 * Finds the updater's pid by searching the joined command lines of a snapshot for a fixed text;
 * the table overload only fetches the reading first.
 */
#include "funcs/process_updater.h"

namespace agent::funcs {

Result<std::string> getPid(const sys::ProcessSnapshot& snapshot) {
  std::string found;
  for (const sys::ProcessRow& row : snapshot.Rows) {
    if (!row.Cmdline.ok() || row.Cmdline.value().empty()) continue;
    std::string command;
    for (const std::string& arg : row.Cmdline.value()) command += (command.empty() ? "" : " ") + arg;
    if (command.find(kUpdaterCommand) == std::string::npos) continue;
    // A non-empty found means an earlier row matched, so the second match fails at once instead of
    // choosing between them.
    if (!found.empty()) return Error{"multiple process"};
    found = std::to_string(row.Pid);
  }
  if (found.empty()) return Error{"process not exist"};
  return found;
}

Result<std::string> getPid(sys::ProcessTable& table) {
  Result<sys::ProcessReading> reading = table.Recent();
  if (!reading.ok()) return reading.error();
  return getPid(*reading.value().Now);
}

}  // namespace agent::funcs
