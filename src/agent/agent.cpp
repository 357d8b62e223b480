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
#include "cache/delivery.h"
#include "cache/receive_data.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "cron/clean_log.h"
#include "cron/collect.h"
#include "cron/heartbeat.h"
#include "cron/history.h"
#include "funcs/cpu.h"
#include "funcs/mappers.h"
#include "grpc/counters.h"
#include "grpc/grpc_cache.h"
#include "log/log.h"
#include "ns/name_service.h"
#include "sys/host_paths.h"

namespace agent {
namespace {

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

// Starts every long-running task in the order the subsystems depend on each
// other: names before connections, the send queue and its consumer before
// the collectors that fill it.
void StartTasks() {
  auto cfg = config::Get();

  grpc::StartConnExpiryTasks();

  cache::SetReceiveDataCache(cache::NewReceiveData(cfg->Package().queuelen));
  cache::StoreMetricValue(cfg->Package().queuelen);
  cache::PackageDataTimer(cfg->Package().frequency);

  // Used by the tasks below until the process ends.
  static const sys::HostPaths paths;
  static funcs::CpuHistory cpuHistory;
  static const std::vector<funcs::FuncsAndInterval> groups =
      funcs::BuildMappers(*cfg, {&paths, &grpc::ProcessGauges(), &cpuHistory});
  std::thread([] {
    cron::InitDataHistory({.updateCpuStat = [] { return funcs::UpdateCpuStat(cpuHistory, paths); }});
  }).detach();

  cache::FillPointTimmer(cfg->Resend().datadir, cache::Direction::kPrimary);
  if (!cfg->Transfer().gray.empty()) {
    cache::FillPointTimmer(cfg->Resend().datadirgray, cache::Direction::kGray);
  }

  cron::StartHeartbeatTasks();
  std::thread(cron::CleanLog).detach();

  cron::Collect(groups, cron::DefaultCollectEnv());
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
  grpc::ProcessGauges();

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
    std::printf("%s\n", cron::kAgentVersion);
    return 0;
  }

  config::LoadConfig(parsed.options.configPath, true);
  {
    auto cfg = config::Get();
    const auto& logCfg = cfg->Log();
    log::InitLogger(logCfg.logdir, logCfg.logprefix, logCfg.logsuffix, logCfg.logsize, logCfg.loglevel);
  }

  ns::InitNameService();
  EnsureLocalIp(ipv4);
  StartTasks();

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  log::INFO("[main] start agent success");

  CatchFatalInfo(config::Get()->Log().logdir);

  std::string signal = WaitForStopSignal();
  PLOGF("[main] stop begin.Signal: %s\n", signal.c_str());
  log::INFOF("[main] stop agent.Signal: %s\n", signal.c_str());
  cache::StopDelivery();
  PLOG("[main] stopping agent ok");
  Exit(0);
}

}  // namespace agent
