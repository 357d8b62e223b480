#include "agent/agent.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "agent/cmdline.h"
#include "agent/start_marker.h"
#include "agent/stop_signal.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr const char* kVersion = "2.4.2";
constexpr auto kRedetectDelay = std::chrono::seconds(600);

std::string WorkingDir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

// An `ip` with a dotted quad anywhere in it is used as configured; anything else
// is detected, and detected once more ten minutes later when the network has
// settled.
void EnsureLocalIp(const RE2& ipv4) {
  auto cfg = config::Get();
  if (!cfg->ip.empty() && RE2::PartialMatch(cfg->ip, ipv4)) return;
  PLOG("[INFO][main][main] ip is not configured,resolve it");
  config::InitLocalIp(true);
  std::thread([] {
    std::this_thread::sleep_for(kRedetectDelay);
    config::InitLocalIp(false);
  }).detach();
}

// Ends the process after the last log line is on disk. Tasks are never joined:
// _exit skips the destructors of objects they may still be using.
[[noreturn]] void Exit(int status) {
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int Main(int argc, char** argv) {
  ProcessStart();
  BlockStopSignals();

  RE2 ipv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");

  std::string program = argc > 0 ? argv[0] : "agent";
  std::string defaultConfig = DefaultConfigPath(program, WorkingDir());
  auto parsed = ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaultConfig);
  switch (parsed.outcome) {
    case ParseOutcome::kHelp:
      std::fputs(Usage(program, defaultConfig).c_str(), stderr);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage(program, defaultConfig).c_str());
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  if (parsed.options.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  config::LoadConfig(parsed.options.configPath, true);
  {
    auto cfg = config::Get();
    const auto& logCfg = cfg->Log();
    log::InitLogger(logCfg.logdir, logCfg.logprefix, logCfg.logsuffix, logCfg.logsize, logCfg.loglevel);
  }

  EnsureLocalIp(ipv4);

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  log::INFO("[main] start agent success");

  CatchFatalInfo(config::Get()->Log().logdir);

  std::string signal = WaitForStopSignal();
  PLOGF("[main] stop begin.Signal: %s\n", signal.c_str());
  log::INFOF("[main] stop agent.Signal: %s\n", signal.c_str());
  PLOG("[main] stopping agent ok");
  Exit(0);
}

}  // namespace agent
