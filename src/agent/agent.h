#pragma once

// The composition root: the one object that owns every subsystem of a running
// agent (configuration source, statistics, gauges, ZooKeeper sessions and name
// container, connection pools, transfer and heartbeat clients, send queue and
// delivery, collector groups) and hands each part what it uses when it builds
// it. It lives until the process ends; its tasks are never joined.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cache/delivery.h"
#include "cache/pauser.h"
#include "common/pooled_job.h"
#include "common/timer_service.h"
#include "common/worker_pool.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "funcs/collector.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/kernel_log.h"
#include "funcs/monitored_lists.h"
#include "funcs/monitored_refresh.h"
#include "funcs/net.h"
#include "funcs/process_cpu_table.h"
#include "funcs/process_monitor.h"
#include "grpc/discovery.h"
#include "grpc/grpc_cache.h"
#include "grpc/heartbeat_calls.h"
#include "grpc/transfer.h"
#include "http/deps.h"
#include "metrics/gauges.h"
#include "metrics/minute_history.h"
#include "metrics/stats.h"
#include "nameservice/name_container.h"
#include "ns/name_service.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"
#include "sys/port_sockets.h"
#include "sys/process_table.h"
#include "sys/statfs_guard.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent {

class Agent {
 public:
  Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence from the configuration on: loads it (ending the
  // process on failure), opens the agent log, then builds and starts every
  // subsystem in the order they depend on each other, prints the success
  // line and writes the start marker.
  void Start(const std::string& configPath);

  // The stop at a stop signal, at any point of start-up or later: writes the
  // stop lines, stops the delivery path if it runs (spilling what is queued)
  // and ends the process with status 0.
  [[noreturn]] void Stop(const std::string& signalName);

  // SIGHUP: re-reads the configuration file as "/api/reload" does; a bad file
  // keeps the running configuration (the loader's message is logged).
  // Ignored until start-up has loaded the configuration and opened the log.
  void Reload();

 private:
  void ensureLocalIp();
  void startDelivery();
  void startTasks();
  void startMonitoring();
  // What the local API uses, once the delivery path runs.
  http::HttpDeps httpDeps();

  config::Source config_;
  // Every periodic job's due time: collection ticks, history passes,
  // heartbeats, refreshes, log cleaning, the batch timer. The one-second work
  // (CPU and disk sampling, the resenders' looks) runs on its task and shares
  // one wake-up.
  TimerService timers_;
  // The periodic work that may block (collection cycles, history passes, the
  // heartbeat and refresh calls) runs here, timed by timers_.
  WorkerPool pool_;
  Executor run_;
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  // The delivery path's last hour, for the status page.
  metrics::MinuteHistory minutes_;
  sys::HostPaths paths_;
  sys::KernelRelease kernelRelease_;

  std::shared_ptr<zookeeper::ZkConnPool> zkPool_;
  std::shared_ptr<nameservice::NameContainer> names_;
  std::shared_ptr<const grpc::Discovery> discovery_;

  std::unique_ptr<grpc::GrpcCache> transferPool_;
  std::unique_ptr<grpc::GrpcCache> hbsPool_;
  std::unique_ptr<grpc::TransferClient> transfer_;
  std::unique_ptr<grpc::HeartbeatClient> heartbeat_;

  std::shared_ptr<cache::ReceiveData> queue_;
  cache::Pauser pauser_;
  std::unique_ptr<cache::Delivery> delivery_;
  funcs::CpuHistory cpu_;
  funcs::NetHistory net_;
  funcs::DiskHistory disk_;
  sys::StatfsGuard statfs_{sys::StatFs};
  funcs::DfCollector df_{statfs_};
  // The monitored processes and ports, the kernel-log keyword rows, and the
  // keyword matches the follower records for the KernelLog collector.
  funcs::MonitoredListsSource monitored_;
  config::KlogConfCache klog_;
  funcs::KernelLogAlarm klogAlarm_;
  std::unique_ptr<funcs::MonitoredRefresh> monitoredRefresh_;
  std::unique_ptr<funcs::KernelLogFollower> klogFollower_;
  funcs::ProcessCpuTable processCpu_;
  funcs::ProcessMonitor process_{SystemClock()};
  std::unique_ptr<sys::ProcessTable> processTable_;
  std::unique_ptr<sys::SocketTableReader> sockets_;
  std::vector<funcs::FuncsAndInterval> groups_;

  // What a stop arriving on the main thread may touch: set once each part is
  // complete.
  std::atomic<bool> logOpen_{false};
  std::atomic<cache::Delivery*> runningDelivery_{nullptr};
};

// The agent's entry: command line, start-up, signal wait. Returns the exit
// status of the modes that end without a stop signal.
int Main(int argc, char** argv);

}  // namespace agent
