/*
 * Runs a socket summary command through the shell and turns its output into a count for each of
 * three TCP states. A command that fails gives its error, and only a run without one has its
 * output parsed.
 */
#include "sys/socket_stat.h"

#include <array>

#include "log/log.h"
#include "plugins/command.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::sys {

SocketStates ParseSocketStatSummary(std::string_view out) {
  // Seeded with zeros, so a state that has no line in the output is still reported.
  SocketStates states{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  constexpr std::array<std::string_view, 3> counted = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};
  for (std::string_view line : Lines(out)) {
    for (std::string_view state : counted) {
      // The state must begin the line, with no blanks before it.
      if (line.substr(0, state.size()) != state) {
        continue;
      }
      std::vector<std::string_view> words = Fields(line);
      if (words.size() >= 2) {
        Result<double> count = ParseFloat(words[1]);
        // "ESTAB 12" stores 12; a count that does not parse stores 0, and a later line for the
        // same state replaces an earlier one.
        states[std::string(state)] = count.ok() ? count.value() : 0;
      }
      break;
    }
  }
  return states;
}

Result<SocketStates> SocketStatSummary() { return SocketStatSummaryWith(kSocketStatCmd, plugins::kCmdTimeout); }

Result<SocketStates> SocketStatSummaryWith(const std::string& cmdText, std::chrono::milliseconds timeout) {
  auto cmd = plugins::Command::Shell(cmdText);
  cmd->Start();
  plugins::RunResult run = plugins::CmdRunWithTimeout(*cmd, timeout, plugins::NewJobId());
  // Only logged here; what the caller gets depends on run.err below.
  if (run.timedOut) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", cmdText.c_str());
  }
  if (!run.err.ok()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", cmdText.c_str(),
                run.err.error().message.c_str());
    return run.err.error();
  }
  return ParseSocketStatSummary(cmd->Output());
}

}  // namespace agent::sys
