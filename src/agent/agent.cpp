#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/agent_address.h"
#include "agent/cmdline.h"
#include "agent/config_check.h"
#include "agent/once.h"
#include "agent/start_marker.h"
#include "agent/signals.h"
#include "agent/startup_line.h"
#include "agent/version_text.h"
#include "cgroup/cgroup.h"
#include "common/pooled_job.h"
#include "common/rand.h"
#include "common/reread_file.h"
#include "common/thread_name.h"
#include "config/config_rules.h"
#include "config/local_ip.h"
#include "config/reload.h"
#include "cron/clean_log.h"
#include "cron/collect.h"
#include "cron/heartbeat.h"
#include "cron/history.h"
#include "cron/minute_task.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/mappers.h"
#include "funcs/process_sampler.h"
#include "funcs/process_updater.h"
#include "http/push.h"
#include "http/relay.h"
#include "http/server.h"
#include "http/upload_mode.h"
#include "log/log.h"
#include "metrics/run_account.h"
#include "nameservice/nameservice.h"

namespace agent {
namespace {

constexpr auto kRedetectDelay = std::chrono::seconds(600);
// How much later than due a periodic job may run to share a wake-up with the
// next one: they start within this of each other and then stay together.
constexpr auto kTimerSlack = std::chrono::milliseconds(200);
// Workers of the pool that stay when idle, and how long the others wait for
// work before they end: enough for the cycles and passes that come due
// together to find a worker, few enough that an idle agent keeps two.
constexpr std::size_t kCoreWorkers = 2;
constexpr auto kWorkerLinger = std::chrono::seconds(10);
// Jobs that come due together wait for one of four busy workers instead of
// each starting a thread (most take milliseconds); one that has waited two
// seconds, behind slow or hung work, gets a worker of its own.
constexpr std::size_t kBusyWorkers = 4;
constexpr auto kWorkerWaitGrace = std::chrono::seconds(2);

std::string WorkingDir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

// Ends the process after the last log line is on disk. Tasks are never joined:
// _exit skips the destructors of objects they may still be using.
[[noreturn]] void Exit(int status, bool logOpen) {
  if (logOpen) log::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The agent log with the settings of a reloaded configuration: the same for
// "/api/reload" and SIGHUP.
void ReopenLog(const config::LogSection& l) {
  log::InitLogger(l.logdir, l.logprefix, l.logsuffix, l.logsize, l.loglevel);
}

// The groups as the status page lists them: by their first collector's name,
// the name their cycles are recorded under.
std::vector<http::CollectorGroupInfo> groupInfo(const std::vector<funcs::FuncsAndInterval>& groups) {
  std::vector<http::CollectorGroupInfo> info;
  for (const funcs::FuncsAndInterval& g : groups) {
    if (!g.Fs.empty()) info.push_back({.name = g.Fs.front().name, .interval = g.Interval});
  }
  return info;
}

}  // namespace

Agent::Agent()
    : timers_(SystemClock(), kTimerSlack),
      pool_(kCoreWorkers, kWorkerLinger, "worker", {.busyBound = kBusyWorkers, .grace = kWorkerWaitGrace}),
      run_([this](std::function<void()> job) { pool_.Run(std::move(job)); }),
      zkPool_(zookeeper::ZkConnPool::Create()),
      names_(nameservice::NameContainer::Create(zkPool_)) {
  discovery_ = std::make_shared<const grpc::Discovery>(grpc::Discovery{
      .getInstance = [names = names_](const std::string& name) { return nameservice::GetInstance(*names, name); },
      .getAllInstance = [names = names_](const std::string& name) { return nameservice::GetAllInstance(*names, name); },
  });
}

// An `ip` with a dotted quad anywhere in it is used as configured; anything else
// is detected, and detected once more ten minutes later when the network has
// settled.
void Agent::ensureLocalIp() {
  if (HasConfiguredIp(config_.Get()->ip)) return;
  PLOG("[INFO][main][main] ip is not configured,resolve it");
  const config::LocalIpSources sources{.paths = paths_};
  config::InitLocalIp(config_, true, sources);
  AddPooledJob(timers_, run_, kRedetectDelay, [this, sources]() -> std::optional<std::chrono::nanoseconds> {
    config::InitLocalIp(config_, false, sources);
    return std::nullopt;
  });
}

// The connection pools and their clients, the send queue and the delivery
// path with its consumer and batch timer.
void Agent::startDelivery() {
  auto cfg = config_.Get();

  transferPool_ = std::make_unique<grpc::GrpcCache>(config_, discovery_);
  hbsPool_ = std::make_unique<grpc::GrpcCache>(config_, discovery_);
  // The expiry passes: a periodic timer that keeps its phase.
  const auto origin = SystemClock().Monotonic();
  for (auto [pool, name] : {std::pair{transferPool_.get(), grpc::kTransferName},
                            std::pair{hbsPool_.get(), grpc::kHeartbeatName}}) {
    AddPooledJob(timers_, run_, grpc::GrpcCache::kExpirePeriod,
                 [pool, name, origin]() -> std::optional<std::chrono::nanoseconds> {
                   pool->ClearExpireConnsOnce(name);
                   return UntilNextTick(origin, SystemClock().Monotonic(), grpc::GrpcCache::kExpirePeriod);
                 });
  }
  transfer_ = std::make_unique<grpc::TransferClient>(config_, *transferPool_, discovery_, stats_, gauges_);
  heartbeat_ = std::make_unique<grpc::HeartbeatClient>(
      grpc::HeartbeatClient::Deps{.pool = *hbsPool_, .config = config_, .stats = stats_, .gauges = gauges_});

  queue_ = cache::NewReceiveData(cfg->Package().queuelen);
  cache::DeliveryEnv env;
  env.update = [this](const cache::Batch& values, int attempt) { return transfer_->Update(values, attempt); };
  env.updateGray = [this](const cache::Batch& values) { return transfer_->UpdateGary(values); };
  env.config = &config_;
  env.stats = &stats_;
  env.clock = &SystemClock();
  env.randInt = [](int n) { return RandInt(n); };
  env.pauser = &pauser_;
  env.cancelCalls = [this] { transfer_->CancelTransferCalls(); };
  env.timers = &timers_;
  env.run = run_;
  delivery_ = std::make_unique<cache::Delivery>(std::move(env), queue_);
  delivery_->StoreMetricValue(cfg->Package().queuelen);
  delivery_->PackageDataTimer(cfg->Package().frequency);
  runningDelivery_ = delivery_.get();

  // Ends with the delivery path.
  cron::AddMinuteRecords({.clock = &SystemClock(),
                          .stats = &stats_,
                          .history = &minutes_,
                          .gauges = &gauges_,
                          .queueLen = [this] { return static_cast<int64_t>(queue_->QueueLen()); },
                          .stopped = [this] { return pauser_.Stopping(); }},
                         timers_);
}

// The collector groups and the history task that feeds them, the resenders,
// the heartbeat loops and log cleaning, the kernel release and the cgroup
// limit, and last the collection tasks.
void Agent::startTasks() {
  auto cfg = config_.Get();
  // Groups on the transfer interval tick together and share one reading.
  const std::chrono::milliseconds halfInterval(std::max<int64_t>(cfg->Transfer().interval, 1) * 500);
  processTable_ = std::make_unique<sys::ProcessTable>(paths_, SystemClock(), halfInterval);
  sockets_ = std::make_unique<sys::SocketTableReader>(paths_, SystemClock(), halfInterval);
  groups_ = funcs::BuildMappers(*cfg, {.paths = &paths_,
                                       .gauges = &gauges_,
                                       .cpu = &cpu_,
                                       .config = &config_,
                                       .disk = &disk_,
                                       .net = &net_,
                                       .df = &df_,
                                       .monitored = &monitored_,
                                       .klogAlarm = &klogAlarm_,
                                       .klog = &klog_,
                                       .stats = &stats_,
                                       .process = &process_,
                                       .processCpu = &processCpu_,
                                       .processTable = processTable_.get(),
                                       .sockets = sockets_.get()});
  {
    const funcs::CpuPercentFn cpuPercent = [this](int32_t pid) {
      return funcs::GetPIDCPUPercent(paths_, SystemClock(), pid);
    };
    cron::InitDataHistory(
        {.updateCpuStat = [this, procStat = std::make_shared<file::RereadFile>(
                                     paths_.Proc("stat"))] { return funcs::UpdateCpuStat(cpu_, *procStat); },
         .updateDiskStats =
             [this, diskstats = std::make_shared<file::RereadFile>(paths_.Proc("diskstats"))] {
               return funcs::UpdateDiskStats(disk_, *diskstats, kernelRelease_, SystemClock());
             },
         .updateIfStats = [this] { return funcs::UpdateIfStats(net_, paths_, config_, SystemClock()); },
         .updateProcessStat =
             [this, cpuPercent] {
               return funcs::UpdateProcessStat(processCpu_, ::getpid(), cpuPercent,
                                               [this] { return funcs::getPid(*processTable_); });
             },
         .updateCommonProcessStat =
             [this, cpuPercent] {
               return funcs::UpdateCommonProcessStat(monitored_.Get()->MonitorProcesses, processCpu_, cpuPercent,
                                                     [this] { return processTable_->Recent(); });
             }},
        config_, timers_, run_);
  }

  startMonitoring();

  delivery_->FillPointTimmer(cfg->Resend().datadir, cache::Direction::kPrimary);
  if (!cfg->Transfer().gray.empty()) {
    delivery_->FillPointTimmer(cfg->Resend().datadirgray, cache::Direction::kGray);
  }

  cron::ReportVersion(config_, *heartbeat_, SystemClock(), timers_, run_);
  cron::UpdateHeartbeatAlive(config_, *heartbeat_, timers_, run_);
  cron::CleanLog(config_, timers_, run_);
  std::thread([this] {
    NameThisThread("http");
    http::StartHttp(httpDeps());
  }).detach();

  cgroup::SetCGroupSwitch(kernelRelease_);
  if (cgroup::CGroupSwitch) {
    cgroup::StartCGroup(paths_, SystemClock(), std::cout);
  }

  cron::CollectEnv env;
  env.clock = &SystemClock();
  env.config = &config_;
  env.stats = &stats_;
  env.randInt = cron::RandomOffset;
  env.timers = &timers_;
  env.run = run_;
  env.put = [queue = queue_](std::vector<MetricValuePtr> values) {
    const size_t count = values.size();
    const size_t put = queue->AddAll(std::move(values));
    // The queue closes when the stop takes its contents: a cycle ending after
    // that is not kept, since the process ends.
    if (put < count) {
      log::WARNF("[cron][collect] agent stopping: %zu of %zu values of a cycle not queued\n", count - put, count);
    }
  };
  cron::Collect(groups_, env);
}

// The refresh of the monitored lists and keyword rows, and the kernel-log
// follower, which waits for the rows.
void Agent::startMonitoring() {
  monitoredRefresh_ = std::make_unique<funcs::MonitoredRefresh>(funcs::HeartbeatFetchers(*heartbeat_, config_), config_,
                                                                monitored_, klog_);
  monitoredRefresh_->Start(timers_, run_);

  klogFollower_ = std::make_unique<funcs::KernelLogFollower>(funcs::KernelLogFollower::Deps{
      .klog = klog_,
      .alarm = klogAlarm_,
      .messagesPath = funcs::MessagesPath(paths_),
      .recordDir = config_.Get()->Log().logdir,
      .zone = funcs::SystemZone(),
  });
  std::thread([this] {
    NameThisThread("klog-follower");
    klogFollower_->Run();
  }).detach();
}

http::HttpDeps Agent::httpDeps() {
  const http::PushDeps push{.config = &config_, .stats = &stats_, .transfer = transfer_.get()};
  return http::HttpDeps{
      .config = config_,
      .stats = stats_,
      .gauges = gauges_,
      .transferPool = *transferPool_,
      .hbsPool = *hbsPool_,
      .cpu = cpu_,
      .disk = disk_,
      .clock = SystemClock(),
      .initLog = ReopenLog,
      .delivery =
          [this] {
            const cache::DeliveryState& state = delivery_->State();
            const int64_t now =
                std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch()).count();
            return http::DeliveryReading{
                .queueLen = static_cast<int64_t>(queue_->QueueLen()),
                .blockedProducers = static_cast<int64_t>(queue_->BlockedProducers()),
                .backoff = cache::WindowInForce(state.StartSleepTime.load(), state.SleepTime.load(), now),
                .backoffGray = cache::WindowInForce(state.StartSleepTimeGray.load(), state.SleepTimeGray.load(), now),
                .backoffStart = state.StartSleepTime.load(),
                .backoffSeconds = state.SleepTime.load(),
                .backoffGrayStart = state.StartSleepTimeGray.load(),
                .backoffGraySeconds = state.SleepTimeGray.load(),
            };
          },
      .registerPush = [push](http::Router& router) { http::RegisterPushRoutes(router, push); },
      .oversize = http::PushOversizeAnswers(push),
      .runRelay =
          [this](http::HttpServer& server, int port, std::function<void(http::Router&)> profilingRoutes) {
            http::RelayDeps relay{.config = &config_,
                                  .stats = &stats_,
                                  .transfer = transfer_.get(),
                                  .heartbeat = heartbeat_.get(),
                                  .extraRoutes = std::move(profilingRoutes),
                                  .port = port};
            const std::string relayAddr = http::RelayIp(*config_.Get()) + ":" + std::to_string(port);
            if (auto error = http::startHttp4BareMetal(server, relay); !error.ok()) {
              log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", relayAddr.c_str(),
                          error.error().message.c_str());
            }
          },
      .fatal = [](const std::string& line) { PFATAL(line); },
      .groups = groupInfo(groups_),
      .lookup = [discovery = discovery_](
                    const std::string& shortName) { return grpc::GetAllServiceAddr(*discovery, shortName); },
      .minutes = &minutes_,
  };
}

void Agent::Start(const std::string& configPath) {
  config::LoadConfig(config_, configPath, true);
  auto cfg = config_.Get();
  // A port the listeners cannot bind as named is refused, not truncated.
  if (Status port = config::CheckListenPort(*cfg); !port.ok()) {
    PFATAL("[ERROR][main][main]", port.error().message);
  }
  paths_ = sys::HostPathsFrom(*cfg);
  const auto& logCfg = cfg->Log();
  log::InitLogger(logCfg.logdir, logCfg.logprefix, logCfg.logsuffix, logCfg.logsize, logCfg.loglevel);
  logOpen_ = true;

  timers_.Start();
  ns::StartNameService({.container = names_.get(), .config = &config_, .timers = &timers_, .run = run_});
  ensureLocalIp();
  const std::string startup = StartupLine(*config_.Get(), configPath);
  PLOG(startup);
  log::INFO(startup);
  startDelivery();
  startTasks();

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  log::INFO("[main] start agent success");

  CatchFatalInfo(config_.Get()->Log().logdir);
}

void Agent::Reload() {
  // Before the log is open the configuration is still being loaded: the
  // start-up's own load is the one that counts.
  if (!logOpen_.load()) {
    return;
  }
  (void)config::ReloadConfig(config_, "[main][reload]", ReopenLog);
}

void Agent::Stop(const std::string& signalName) {
  PLOGF("[main] stop begin.Signal: %s\n", signalName.c_str());
  const bool logOpen = logOpen_.load();
  if (logOpen) {
    log::INFOF("[main] stop agent.Signal: %s\n", signalName.c_str());
  }
  if (cache::Delivery* delivery = runningDelivery_.load()) {
    delivery->Stop(cache::kStopBudget);
    const std::string account = metrics::RunAccount(stats_, queue_->PutCount());
    PLOG("[main]", account);
    if (logOpen) {
      log::INFO("[main]", account);
    }
  }
  PLOG("[main] stopping agent ok");
  Exit(0, logOpen);
}

int Main(int argc, char** argv) {
  ProcessStart();
  // Before any thread starts, so that every thread inherits the mask and only
  // this thread's wait receives the signals.
  SetUpSignals();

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
  if (parsed.options.buildInfo) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  // Upload mode: a client of the running agent's own API; start-up is never
  // reached and the client's verdict is the exit status.
  if (parsed.options.upload) {
    config::Source source;
    config::LoadConfig(source, parsed.options.configPath, false);
    const int status = http::Update(*source.Get(), parsed.options.data, std::cout);
    std::cout.flush();
    return status;
  }

  // The configuration check: nothing is started, nothing is sent.
  if (parsed.options.check) {
    return CheckConfig(parsed.options.configPath, std::cout);
  }
  // One-shot mode: the collectors run once on this task and their values go
  // to standard output; the agent log is opened as start-up opens it, for the
  // collectors' own lines, and flushed by Exit (a hung statfs worker is never
  // joined).
  if (parsed.options.once) {
    config::Source source;
    config::LoadConfig(source, parsed.options.configPath, false);
    const auto cfg = source.Get();
    const auto& logCfg = cfg->Log();
    log::InitLogger(logCfg.logdir, logCfg.logprefix, logCfg.logsuffix, logCfg.logsize, logCfg.loglevel);
    const int status = RunOnce(source, {.out = &std::cout, .err = &std::cerr});
    Exit(status, true);
  }

  // Never freed: its tasks run until the process ends.
  auto* agent = new Agent();
  // Start-up runs on a task of its own, which ends with it, so that this
  // thread acts on a signal at any point, start-up included (a ZooKeeper that
  // does not answer or a slow address detection may hold it for a minute).
  std::thread([agent, configPath = parsed.options.configPath] {
    NameThisThread("start-up");
    agent->Start(configPath);
  }).detach();

  // Everything else runs on the agent's tasks; a stop signal ends the process.
  for (;;) {
    const AgentSignal signal = WaitForSignal();
    if (signal.action == SignalAction::kReload) {
      agent->Reload();
      continue;
    }
    agent->Stop(signal.name);
  }
}

}  // namespace agent
