#pragma once

// One shell text run through the command runner, as the collectors that read
// several commands' output use it; handed in as a function, so their parsing
// and error paths are tested on fixture outputs without running the programs.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "plugins/command.h"

namespace agent::sys {

struct ShellRun {
  std::string output;         // standard output received, up to a kill
  plugins::RunResult result;  // the runner's error and whether it timed out
};

using ShellRunner = std::function<ShellRun(const std::string& text, std::chrono::milliseconds timeout)>;

// Runs `text` with plugins::Command::Shell and the runner's time-out.
ShellRun RunShell(const std::string& text, std::chrono::milliseconds timeout);

// `text` as one shell word in single quotes, each "'" written as '\'': nothing
// in it (blanks, "$(...)", quotes) is read by the shell.
std::string ShellQuote(std::string_view text);

}  // namespace agent::sys
