/*
 * Assigns the processes of one snapshot to the monitored records. The records are first sorted by
 * type into a hash table of command names and a name set for arguments; one pass over the rows
 * then looks each base name up in the first and scans the joined arguments with the second. The
 * result holds pointers into the snapshot's rows, so it is usable only while that snapshot lives.
 */
#include "funcs/process_match.h"

#include <unordered_map>

#include "funcs/process_name_set.h"
#include "log/log.h"

namespace agent::funcs {
namespace {

constexpr int32_t kTypeCmd = 1;
constexpr int32_t kTypeArg = 2;

// A process that rewrote its command line as one text with blanks: its words
// split at every single blank.
std::vector<std::string> splitRewritten(std::vector<std::string> args) {
  // A single argument "srv: worker one" becomes "srv:", "worker", "one", so the words after the
  // first count as arguments. Two blanks in a row leave an empty word between them, and joining
  // with blanks restores the same text.
  if (args.size() != 1 || args[0].find(' ') == std::string::npos) return args;
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t blank = args[0].find(' ', begin);
    parts.push_back(args[0].substr(begin, blank == std::string::npos ? std::string::npos : blank - begin));
    if (blank == std::string::npos) break;
    begin = blank + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& items, size_t from, const char* separator) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) {
    if (i > from) out += separator;
    out += items[i];
  }
  return out;
}

// The vector as Go prints a slice: "[a b c]".
std::string bracketed(const std::vector<std::string>& items, size_t from) { return "[" + join(items, from, " ") + "]"; }

}  // namespace

std::string ProcessTypeName(int32_t type) {
  switch (type) {
    case kTypeCmd:
      return "cmd";
    case kTypeArg:
      return "arg";
    default:
      return "";
  }
}

std::string CommandBase(const std::string& path) {
  if (path.empty()) return ".";
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  // Trailing slashes go first, otherwise "/usr/bin/" would give an empty name instead of "bin".
  const std::string trimmed = path.substr(0, last + 1);
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

Result<std::vector<std::vector<const sys::ProcessRow*>>> getInfoByProcName(
    const std::vector<MonitorProcess>& monitored, const sys::ProcessSnapshot& snapshot) {
  // Sized up front so that index i always answers for record i; a record of another type simply
  // keeps an empty list.
  std::vector<std::vector<const sys::ProcessRow*>> matched(monitored.size());
  std::unordered_map<std::string, std::vector<size_t>> cmdNames;
  std::vector<const std::string*> argNameList;
  std::vector<size_t> argRecords;  // position in argNameList -> record
  for (size_t i = 0; i < monitored.size(); ++i) {
    // Several records may share a name, so each name maps to a list of record positions and a hit
    // is credited to all of them.
    if (monitored[i].ProcessType == kTypeCmd) cmdNames[monitored[i].ProcessName].push_back(i);
    if (monitored[i].ProcessType == kTypeArg) {
      argNameList.push_back(&monitored[i].ProcessName);
      argRecords.push_back(i);
    }
  }
  const ProcessNameSet argNames(argNameList);
  if (cmdNames.empty() && argNames.Empty()) return matched;

  std::vector<size_t> hits;
  for (const sys::ProcessRow& row : snapshot.Rows) {
    if (!row.Cmdline.ok()) {
      if (sys::ProcessGone(row.Cmdline.error())) {
        log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", row.Cmdline.error().message.c_str());
        continue;
      }
      return row.Cmdline.error();
    }
    if (row.Cmdline.value().empty()) continue;  // a kernel thread
    const std::vector<std::string> args = splitRewritten(row.Cmdline.value());
    // Built only when written: this runs for every process of every cycle.
    if (log::Enabled(log::kDebug)) {
      log::DEBUGF("getInfoByProcName pid:%d, cmdline:%s, cmd:%s, arg:%s", row.Pid, bracketed(args, 0).c_str(),
                  args[0].c_str(), bracketed(args, 1).c_str());
    }
    if (!cmdNames.empty()) {
      // args[0] exists here: rows without arguments were skipped above, and splitting yields at
      // least one word.
      const std::string target = CommandBase(args[0]);
      log::DEBUG("getInfoByProcName cmd target", target);
      if (auto it = cmdNames.find(target); it != cmdNames.end()) {
        for (size_t record : it->second) matched[record].push_back(&row);
      }
    }
    if (!argNames.Empty() && args.size() > 1) {
      // The joined text lets a name span arguments: "-c app.conf" is found in "srv", "-c",
      // "app.conf". The command itself is left out.
      const std::string target = join(args, 1, " ");
      log::DEBUG("getInfoByProcName arg target", target);
      // Find clears hits before filling it, so one vector can serve every row.
      argNames.Find(target, hits);
      for (size_t hit : hits) matched[argRecords[hit]].push_back(&row);
    }
  }
  return matched;
}

}  // namespace agent::funcs
