/*
 * Checks a configuration file without starting the agent and prints a report whose verdict is also
 * the exit status. CheckConfig loads the file, keeps going with a partly decoded one, and passes a
 * single Findings through the checks, which add to it rather than stop, so one run shows as many
 * mistakes as possible. Directories are tested by really creating an entry and removing it again.
 * No server is dialled: an address that would need a connection is only described.
 */
#include "agent/config_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "agent/agent_address.h"
#include "common/errno_text.h"
#include "config/config.h"
#include "config/config_rules.h"
#include "funcs/kernel_log_match.h"
#include "funcs/regexp_list.h"
#include "sys/host_paths.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// The log directory when "log"."logdir" is empty: the logger's default.
constexpr char kDefaultLogDir[] = "log";

// Entries in errors make the check fail; lines are information for the report and don't affect the
// exit status.
struct Findings {
  std::vector<std::string> errors;
  std::vector<std::string> lines;
};

// A probe entry in `dir`, created and removed again: a file in an existing
// directory, a directory where one is to be created.
Status Probe(const fs::path& dir, bool asDirectory) {
  // The template calls replace the X characters in place, so this must be a writable string;
  // afterwards it holds the real name, which the removal needs.
  std::string name = (dir / ".agent-check-XXXXXX").string();
  if (asDirectory) {
    if (::mkdtemp(name.data()) == nullptr) return Error{"cannot create in " + dir.string() + ": " + ErrnoText(errno)};
    ::rmdir(name.c_str());
    return {};
  }
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Error{"cannot write in " + dir.string() + ": " + ErrnoText(errno)};
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

// The key path of the loader's messages: quoted keys joined by ".".
std::string KeyPath(const std::vector<std::string>& keys) {
  std::string path;
  // {"log", "logdir"} becomes "log"."logdir", quotes included. HasKeyOf relies on messages
  // starting with this form.
  for (const std::string& key : keys) path += (path.empty() ? "\"" : ".\"") + key + "\"";
  return path;
}

// Compiles every expression of every black and white list; returns how many.
size_t CheckRegexpLists(const config::GlobalConfig& cfg, Findings& findings) {
  const auto& collector = cfg.Collector();
  // A missing section is replaced by an empty one, so its lists can be read without further tests.
  const auto& filesys = collector.filesys ? *collector.filesys : config::FileSysSection{};
  const std::optional<config::BlackWhiteList> noList;
  const struct {
    std::vector<std::string> keys;
    // These are references, so noList and filesys must live as long as the table does.
    const std::optional<config::BlackWhiteList>& list;
  } lists[] = {
      {{"collector", "diskstats", "deviceName"}, collector.diskstats ? collector.diskstats->deviceName : noList},
      {{"collector", "filesys", "fileSystem"}, filesys.fileSystem},
      {{"collector", "filesys", "mountDevice"}, filesys.mountDevice},
      {{"collector", "filesys", "mountPoint"}, filesys.mountPoint},
  };
  size_t compiled = 0;
  for (const auto& entry : lists) {
    if (!entry.list) continue;
    for (const auto& [name, expressions] :
         {std::pair{"whitelist", &entry.list->whitelist}, std::pair{"blacklist", &entry.list->blacklist}}) {
      for (size_t i = 0; i < expressions->size(); ++i) {
        // Compiling one expression at a time ties a rejection to its index i, giving a message
        // such as "collector"."filesys"."mountPoint"."blacklist"[2].
        funcs::RegexpList one({(*expressions)[i]});
        // Rejected expressions are counted too: the number says how many were tried.
        ++compiled;
        for (const auto& rejected : one.Invalid()) {
          std::vector<std::string> keys = entry.keys;
          keys.push_back(name);
          findings.errors.push_back(KeyPath(keys) + "[" + std::to_string(i) + "]: invalid regular expression \"" +
                                    rejected.expression + "\": " + rejected.error);
        }
      }
    }
  }
  return compiled;
}

// Compiles every kernel-log keyword pattern of the "monitor" section as the
// follower compiles it; returns how many.
size_t CheckKeywordPatterns(const config::GlobalConfig& cfg, Findings& findings) {
  const auto& klog = cfg.Monitor().klog;
  for (size_t i = 0; i < klog.size(); ++i) {
    // A returned text means the pattern was refused; it becomes the end of the message.
    if (auto error = funcs::KeywordPatternError(klog[i].name)) {
      findings.errors.push_back(KeyPath({"monitor", "klog"}) + "[" + std::to_string(i) + "].\"name\": pattern \"" +
                                klog[i].name + "\" " + *error);
    }
  }
  return klog.size();
}

// Whether one of `errors` is about the key (the text before the first ":" or
// "[") that `finding` names.
bool HasKeyOf(const std::vector<std::string>& errors, const std::string& finding) {
  const std::string key = finding.substr(0, finding.find_first_of(":["));
  return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    // The key must be followed by ":" or "[", so an error about "log"."logdir" does not count as
    // one about "log".
    return e.compare(0, key.size(), key) == 0 && e.size() > key.size() && (e[key.size()] == ':' || e[key.size()] == '[');
  });
}

void CheckDir(const std::vector<std::string>& keys, const std::string& dir, Findings& findings) {
  const std::string key = KeyPath(keys);
  // An unusable directory adds an error and no report line.
  if (Status usable = CheckWritableDir(dir); !usable.ok()) {
    findings.errors.push_back(key + ": directory " + dir + " is not usable: " + usable.error().message);
    return;
  }
  std::error_code error;
  // The overload with an error code does not throw; when the state can't be read it gives false.
  const bool exists = fs::exists(dir, error);
  findings.lines.push_back(key + ": " + dir + (exists ? " (writable)" : " (will be created)"));
}

}  // namespace

Status CheckWritableDir(const std::string& dir) {
  std::error_code error;
  // A relative directory is resolved against the check's own working directory: "log" under "/srv"
  // becomes "/srv/log".
  fs::path path = fs::absolute(dir, error);
  if (error) return Error{error.message()};
  path = path.lexically_normal();
  if (fs::is_directory(path, error)) return Probe(path, false);
  if (fs::exists(path, error)) return Error{path.string() + " is not a directory"};
  // The agent creates the missing part: the nearest existing ancestor must be
  // a directory it can create entries in.
  fs::path ancestor = path.parent_path();
  while (!fs::exists(ancestor, error) && ancestor != ancestor.root_path()) ancestor = ancestor.parent_path();
  // For "/data/agent/spool" with only "/data" present, the loop stops at "/data", and a trial
  // directory is made there. The root test ends the loop at the latest at "/", whose parent is
  // itself.
  if (!fs::is_directory(ancestor, error)) return Error{ancestor.string() + " is not a directory"};
  return Probe(ancestor, true);
}

int CheckConfig(const std::string& path, std::ostream& out) {
  out << "checking configuration file " << path << "\n";
  config::Source source;
  config::DecodeFindings decoded;
  std::shared_ptr<const config::GlobalConfig> cfg;
  Findings findings;
  // Three outcomes: a full load, a partial decode whose readable values are still checked, or
  // nothing usable, which ends the check with one error.
  if (Status loaded = config::TryLoadConfig(source, path, false, &decoded); loaded.ok()) {
    cfg = source.Get();
  } else if (decoded.partial) {
    // Values of the wrong type: each is named, the others are still checked.
    findings.errors = decoded.errors;
    // Only the partial value is moved out; decoded.errors and decoded.unknownKeys are still read
    // below.
    cfg = std::make_shared<const config::GlobalConfig>(std::move(*decoded.partial));
  } else {
    out << "error: " << loaded.error().message << "\n";
    out << "configuration check failed: 1 error\n";
    return 1;
  }
  // Unknown keys count as errors, so a misspelt key fails the check even if the file loads.
  for (const config::UnknownKey& unknown : decoded.unknownKeys) {
    std::string error = (unknown.section.empty() ? "" : unknown.section + ": ") + "unknown key \"" + unknown.key + "\"";
    if (!unknown.suggestion.empty()) error += ", did you mean \"" + unknown.suggestion + "\"?";
    findings.errors.push_back(error);
  }
  // Taken by non-const reference so that a kept message can be moved into the findings.
  for (std::string& error : config::CheckValues(*cfg)) {
    // A value of the wrong type reads as empty here: it was named already.
    if (!HasKeyOf(decoded.errors, error)) findings.errors.push_back(std::move(error));
  }

  const size_t compiled = CheckRegexpLists(*cfg, findings);
  findings.lines.push_back("regular expressions of the black and white lists: " + std::to_string(compiled));
  const size_t keywords = CheckKeywordPatterns(*cfg, findings);
  findings.lines.push_back("kernel-log keyword patterns: " + std::to_string(keywords));

  const auto& resend = cfg->Resend();
  // An empty "datadir" is a valid choice with a consequence worth a line; an empty "datadirgray"
  // is passed over silently.
  if (resend.datadir.empty()) {
    findings.lines.push_back(KeyPath({"resend", "datadir"}) + ": not set, values that cannot be sent are dropped");
  } else {
    CheckDir({"resend", "datadir"}, resend.datadir, findings);
  }
  if (!resend.datadirgray.empty()) CheckDir({"resend", "datadirgray"}, resend.datadirgray, findings);
  const std::string logdir = cfg->Log().logdir.empty() ? kDefaultLogDir : cfg->Log().logdir;
  CheckDir({"log", "logdir"}, logdir, findings);

  // Having no address yet is an error only when "zk" is empty as well, since start-up can
  // otherwise detect one.
  if (auto address = AddressWithoutNetwork(*cfg, sys::HostPathsFrom(*cfg))) {
    findings.lines.push_back("address: " + address->ip + " (" + address->origin + ")");
  } else if (!cfg->zk.empty()) {
    findings.lines.push_back("address: detected at start-up, the local address toward ZooKeeper " + cfg->zk +
                             " (not dialled by the check)");
  } else {
    findings.errors.push_back(
        "\"ip\" is not configured and no address was detected: no private ListenAddress in " +
        sys::HostPathsFrom(*cfg).Root("etc/ssh/sshd_config") + " and no \"zk\" to detect it toward; set \"ip\" or \"zk\"");
  }

  const auto& transfer = cfg->Transfer();
  // A configured "addr" takes precedence; "ns" is named only when it is empty. The servers are
  // shown even when the client is disabled.
  findings.lines.push_back(std::string("transfer: ") + (transfer.enabled ? "enabled" : "disabled") + ", servers " +
                           (transfer.addr.empty() ? "from ZooKeeper " + transfer.ns : transfer.addr));
  const auto& heartbeat = cfg->Heartbeat();
  findings.lines.push_back(std::string("heartbeat: ") + (heartbeat.enabled ? "enabled" : "disabled") + ", servers " +
                           (heartbeat.addr.empty() ? "from ZooKeeper " + heartbeat.ns : heartbeat.addr));

  // Errors are printed after the information, so they stand directly above the verdict.
  for (const std::string& line : findings.lines) out << line << "\n";
  for (const std::string& error : findings.errors) out << "error: " << error << "\n";
  if (findings.errors.empty()) {
    out << "configuration ok\n";
    return 0;
  }
  out << "configuration check failed: " << findings.errors.size()
      << (findings.errors.size() == 1 ? " error\n" : " errors\n");
  return 1;
}

}  // namespace agent
