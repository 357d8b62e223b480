#pragma once

// The agent's configuration record. Sections are absent when their key is
// missing from the file; defaults are applied where a value is used, never here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent::config {

struct PluginSection {
  std::string dir;
  std::string wget;
};

struct HeartbeatSection {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferSection {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  // Access token of the agent's own batches, agreed with the transfer servers.
  // Never logged; the configuration route masks it.
  std::string token;
};

struct IntervalSection {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogSection {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
};

struct LimitSection {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsSection {
  std::optional<BlackWhiteList> deviceName;
};

struct FileSysSection {
  std::optional<BlackWhiteList> fileSystem;
  std::optional<BlackWhiteList> mountDevice;
  std::optional<BlackWhiteList> mountPoint;
};

struct CollectorSection {
  std::vector<std::string> ifaceprefix;
  std::optional<DiskStatsSection> diskstats;
  std::optional<FileSysSection> filesys;
};

struct HttpSection {
  bool enabled = false;
  int64_t listen_port = 0;
  // Largest request body read, in MiB; 0 or less means the default, 32.
  int64_t max_body_mb = 0;
  // Address of the mini-host relay listener; empty means "192.168.101.1".
  std::string relay_ip;
};

struct PackageSection {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResendSection {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
};

// Where the host's kernel and root filesystems are mounted for the agent: "/proc",
// "/sys" and "/" on a host, elsewhere when the agent runs in a container.
struct PathSection {
  std::string procfs;
  std::string sysfs;
  std::string rootfs;
};

// A process watched besides those the heartbeat servers name: `type` 1 matches
// the command's name, 2 a text within its arguments.
struct MonitorProcessConf {
  std::string name;
  int32_t type = 0;
};

// A kernel-log keyword watched besides those the heartbeat servers send:
// `name` is the pattern, `shortname` the keyword's tag.
struct MonitorKlogConf {
  std::string name;
  std::string shortname;
};

// Static monitored lists, for sites whose heartbeat servers do not serve them;
// merged with what the servers send.
struct MonitorSection {
  std::vector<MonitorProcessConf> processes;
  std::vector<uint32_t> ports;
  std::vector<MonitorKlogConf> klog;
};

// Returns the section, or an empty one when it is absent: an absent section
// reads as all values zero, and the users apply their defaults.
template <typename T>
const T& OrEmpty(const std::optional<T>& section) {
  static const T empty{};
  return section ? *section : empty;
}

struct GlobalConfig {
  std::string ip;
  std::string zk;
  std::optional<PluginSection> plugin;
  std::optional<HeartbeatSection> heartbeat;
  std::optional<TransferSection> transfer;
  std::optional<IntervalSection> interval;
  std::optional<LogSection> log;
  std::optional<LimitSection> limit;
  std::optional<CollectorSection> collector;
  std::optional<HttpSection> http;
  std::optional<PackageSection> package;
  std::optional<ResendSection> resend;
  std::optional<PathSection> path;
  std::optional<MonitorSection> monitor;

  const PluginSection& Plugin() const { return OrEmpty(plugin); }
  const HeartbeatSection& Heartbeat() const { return OrEmpty(heartbeat); }
  const TransferSection& Transfer() const { return OrEmpty(transfer); }
  const IntervalSection& Interval() const { return OrEmpty(interval); }
  const LogSection& Log() const { return OrEmpty(log); }
  const LimitSection& Limit() const { return OrEmpty(limit); }
  const CollectorSection& Collector() const { return OrEmpty(collector); }
  const HttpSection& Http() const { return OrEmpty(http); }
  const PackageSection& Package() const { return OrEmpty(package); }
  const ResendSection& Resend() const { return OrEmpty(resend); }
  const PathSection& Path() const { return OrEmpty(path); }
  const MonitorSection& Monitor() const { return OrEmpty(monitor); }
};

}  // namespace agent::config
