/*
 * Runs a shell text to its end or time-out and collects its output, and quotes single words for
 * use in such a text.
 */
#include "sys/shell_run.h"

namespace agent::sys {

ShellRun RunShell(const std::string& text, std::chrono::milliseconds timeout) {
  auto cmd = plugins::Command::Shell(text);
  cmd->Start();
  ShellRun run;
  run.result = plugins::CmdRunWithTimeout(*cmd, timeout, plugins::NewJobId());
  run.output = cmd->Output();
  return run;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace agent::sys
