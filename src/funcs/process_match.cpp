#include "funcs/process_match.h"

#include "log/log.h"

namespace agent::funcs {
namespace {

constexpr int32_t kTypeCmd = 1;
constexpr int32_t kTypeArg = 2;

// A process that rewrote its command line as one text with blanks: its words
// split at every single blank.
std::vector<std::string> splitRewritten(std::vector<std::string> args) {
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
  const std::string trimmed = path.substr(0, last + 1);
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

Result<std::vector<sys::Process>> getInfoByProcName(const MonitorProcess& monitorProcess,
                                                    const std::vector<sys::Process>& procs) {
  std::vector<sys::Process> matched;
  for (const sys::Process& p : procs) {
    Result<std::vector<std::string>> read = p.Cmdline();
    if (!read.ok()) {
      if (sys::ProcessGone(read.error())) {
        log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", read.error().message.c_str());
        continue;
      }
      return read.error();
    }
    if (read.value().empty()) continue;  // a kernel thread
    const std::vector<std::string> args = splitRewritten(std::move(read).value());
    log::DEBUGF("getInfoByProcName pid:%d, cmdline:%s, cmd:%s, arg:%s", p.Pid(), bracketed(args, 0).c_str(),
                args[0].c_str(), bracketed(args, 1).c_str());

    bool match = false;
    if (monitorProcess.ProcessType == kTypeCmd) {
      const std::string target = CommandBase(args[0]);
      log::DEBUG("getInfoByProcName cmd target", target);
      match = target == monitorProcess.ProcessName;
    } else if (monitorProcess.ProcessType == kTypeArg && args.size() > 1) {
      const std::string target = join(args, 1, " ");
      log::DEBUG("getInfoByProcName arg target", target);
      match = target.find(monitorProcess.ProcessName) != std::string::npos;
    }
    if (match) matched.push_back(p);
  }
  return matched;
}

}  // namespace agent::funcs
