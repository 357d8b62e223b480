#include "funcs/cmd.h"

#include <chrono>

#include "log/log.h"
#include "plugins/command.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

// pgrep reads every process's command line; one stuck in the kernel can hang
// it, and the process-history loop that asks must not hang with it.
constexpr std::chrono::milliseconds kPgrepTimeout{5000};

}  // namespace

Result<std::string> getCmdOutBytes(const std::string& cmdStr, std::chrono::milliseconds timeout) {
  auto cmd = plugins::Command::Shell(cmdStr);
  cmd->Start();
  plugins::RunResult run = plugins::CmdRunWithTimeout(*cmd, timeout, plugins::NewJobId());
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

Result<std::string> getPid() {
  plugins::Command cmd("pgrep", {"-f", "agent-update/bin/agent-update"});
  cmd.Start();
  plugins::RunResult run = plugins::CmdRunWithTimeout(cmd, kPgrepTimeout, plugins::NewJobId());
  // pgrep's exit status 1 only means that nothing matched: the output decides.
  if (run.timedOut) {
    return Error{"pgrep timeout, killed"};
  }
  if (!run.err.ok() && cmd.Pid() == 0) {
    return run.err.error();
  }
  std::string out(sys::TrimSpace(cmd.Output()));
  if (out.empty()) {
    return Error{"process not exist"};
  }
  if (out.find('\n') != std::string::npos) {
    return Error{"multiple process"};
  }
  return out;
}

}  // namespace agent::funcs
