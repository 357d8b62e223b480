#pragma once

// The agent's command line: single or double dash, a value after a blank or
// "=", parsing stops at the first argument that is not an option.

#include <string>
#include <vector>

namespace agent {

struct CommandLine {
  std::string configPath;
  bool version = false;  // -v: the version number alone
  // -V, --version: version, commit, build date and compiler.
  bool buildInfo = false;
  // Upload mode: post `data` to the running agent's own push endpoint.
  bool upload = false;
  std::string data;
  // Configuration check: validate and report, start nothing.
  bool check = false;
  // One-shot mode: run every collector group once and print the values.
  bool once = false;
};

enum class ParseOutcome { kRun, kHelp, kError };

struct ParsedCommandLine {
  ParseOutcome outcome = ParseOutcome::kRun;
  CommandLine options;
  std::string error;  // why parsing failed, for kError
};

// `args` is argv without the program path; `defaultConfig` is the "-c" default.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig);

// The usage summary: every option with its usage text and its default.
std::string Usage(const std::string& program, const std::string& defaultConfig);

// The default configuration path derived from the program path as invoked:
// the installation directory (parent of the executable's directory) + "/etc/cfg.json".
std::string DefaultConfigPath(const std::string& programPath, const std::string& workingDir);

}  // namespace agent
