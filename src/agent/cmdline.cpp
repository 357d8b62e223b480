/*
 * Turns the argument list into a CommandLine, driven by one option table that also produces the
 * usage text. ParseCommandLine reads from left to right, looks each name up in the table and lets
 * the option's kind decide whether a following argument is consumed; the first mistake ends
 * parsing with an error text. DefaultConfigPath works on path text alone and supplies the default
 * that parsing starts from and the usage shows. A new option needs a table row and an assignment
 * in the parser.
 */
#include "agent/cmdline.h"

#include <filesystem>
#include <optional>

namespace agent {
namespace {

enum class Kind { kBool, kText };

struct Option {
  const char* name;
  Kind kind;
  const char* usage;
};

// In byte order, as the usage lists them.
constexpr Option kOptions[] = {
    {"V", Kind::kBool, "show version, commit, build date and compiler (also --version)"},
    {"c", Kind::kText, "configuration file, json format"},
    {"d", Kind::kText, "post data"},
    {"once", Kind::kBool, "run every collector group once, print the values as JSON lines and exit"},
    {"t", Kind::kBool, "check the configuration and exit"},
    {"u", Kind::kBool, "upload data"},
    {"v", Kind::kBool, "show version"},
    {"version", Kind::kBool, "the same as -V"},
};

const Option* FindOption(const std::string& name) {
  // Names must match in full and in case: "v" and "V" are different options, and a shortened "ver"
  // is not found.
  for (const auto& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// An empty result means the word is not a boolean, which the parser reports as an error instead of
// reading it as false.
std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

// Removes the last path element, as a directory-of operation on a slash path.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  if (dir.empty()) return "/";
  return dir;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig) {
  ParsedCommandLine parsed;
  parsed.options.configPath = defaultConfig;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it ends the options as a plain argument does.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    // Rejects forms with no usable name, such as "---t" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      parsed.outcome = ParseOutcome::kError;
      parsed.error = "bad flag syntax: " + arg;
      return parsed;
    }
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so "-d=a=b" gives the value "a=b". With "-c=" the value is present
    // but empty, and the next argument is not taken.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    const Option* option = FindOption(name);
    if (option == nullptr) {
      // Help is tested after the table lookup fails, so the usage does not list it.
      if (name == "h" || name == "help") {
        parsed.outcome = ParseOutcome::kHelp;
        return parsed;
      }
      parsed.outcome = ParseOutcome::kError;
      parsed.error = "flag provided but not defined: -" + name;
      return parsed;
    }

    if (option->kind == Kind::kBool) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          parsed.outcome = ParseOutcome::kError;
          parsed.error = "invalid boolean value \"" + *value + "\" for -" + name;
          return parsed;
        }
        on = *b;
      }
      if (name == "v") parsed.options.version = on;
      if (name == "V" || name == "version") parsed.options.buildInfo = on;
      if (name == "u") parsed.options.upload = on;
      if (name == "t") parsed.options.check = on;
      if (name == "once") parsed.options.once = on;
      // A boolean takes its value only through "=": in "-t false" the option is on, and "false"
      // then ends parsing.
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) {
        parsed.outcome = ParseOutcome::kError;
        parsed.error = "flag needs an argument: -" + name;
        return parsed;
      }
      // The next argument is taken whatever it looks like, so "-c -t" makes "-t" the path.
      // Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (name == "c") parsed.options.configPath = *value;
    if (name == "d") parsed.options.data = *value;
  }
  return parsed;
}

std::string Usage(const std::string& program, const std::string& defaultConfig) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& option : kOptions) {
    if (option.kind == Kind::kBool) {
      // A one-letter name fits before the tab stop; a longer one puts the
      // usage text on a line of its own.
      const bool shortName = std::string(option.name).size() == 1;
      text += std::string("  -") + option.name + (shortName ? "\t" : "\n    \t") + option.usage + "\n";
      continue;
    }
    text += std::string("  -") + option.name + " string\n    \t" + option.usage;
    if (std::string(option.name) == "c" && !defaultConfig.empty()) {
      text += " (default \"" + defaultConfig + "\")";
    }
    text += "\n";
  }
  return text;
}

std::string DefaultConfigPath(const std::string& programPath, const std::string& workingDir) {
  // "/opt/agent/bin/agent" gives "/opt/agent". A relative "bin/agent" gives "bin", then ".", which
  // is resolved against the working directory below.
  std::string installDir = ParentOf(ParentOf(programPath));
  std::filesystem::path dir(installDir);
  if (!dir.is_absolute()) {
    if (workingDir.empty()) return "etc/cfg.json";
    dir = std::filesystem::path(workingDir) / dir;
  }
  std::string clean = dir.lexically_normal().string();
  // Normalising "/srv/." leaves "/srv/"; dropping the slash avoids a double one in
  // "/srv/etc/cfg.json".
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean + "/etc/cfg.json";
}

}  // namespace agent
