/*
 * Runs a shell command under a time limit and hands back its output only if neither a time-out nor
 * an error was reported.
 */
#include "funcs/cmd.h"

#include <chrono>

#include "log/log.h"
#include "plugins/command.h"

namespace agent::funcs {
Result<std::string> getCmdOutBytes(const std::string& cmdStr, std::chrono::milliseconds timeout) {
  auto cmd = plugins::Command::Shell(cmdStr);
  cmd->Start();
  plugins::RunResult run = plugins::CmdRunWithTimeout(*cmd, timeout, plugins::NewJobId());
  // Tested before run.err, so a killed command is reported as a time-out whatever error comes with
  // it.
  if (run.timedOut) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmdStr.c_str());
    return Error{"[sys][getCmdOutBytes] exec cmd timeout, killed."};
  }
  if (!run.err.ok()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmdStr.c_str(), run.err.error().message.c_str());
    return Error{"[sys][getCmdOutBytes] exec cmd failed, error."};
  }
  return cmd->Output();
}

}  // namespace agent::funcs
