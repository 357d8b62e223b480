#pragma once

// The agent binary for the end-to-end tests: its configuration, one run at a
// time, and what it logged.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {

// A collection period longer than any test: the group never runs.
inline constexpr int64_t kNever = 3600;

// Collection periods in seconds, by configuration key.
struct Periods {
  int64_t cpu = kNever;
  int64_t mem = kNever;
  int64_t load = kNever;
  int64_t transfer = kNever;  // the TCP-state and open-file groups
};

// The agent's configuration, from the example one, for runs in `dir`: the
// servers come from ZooKeeper, the HTTP API is off, batches go out every
// second, and every run logs to a directory of its own.
class AgentConfig {
 public:
  AgentConfig(const TempDir& dir, const std::string& zk, const std::string& transferNs, const std::string& hbsNs)
      : dir_(dir), cfg_(nlohmann::json::parse(ReadFile(SourceDir() + "/etc/cfg.example.json"))) {
    cfg_["ip"] = "127.0.0.1";
    cfg_["zk"] = zk;
    cfg_["transfer"]["ns"] = transferNs;
    cfg_["transfer"]["timeout"] = 2;
    cfg_["heartbeat"]["ns"] = hbsNs;
    cfg_["http"]["enabled"] = false;
    cfg_["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 100000}};
    // A new spill file every second, each one due for resending the second
    // after it was written.
    cfg_["resend"] = {{"enabled", true},
                      {"splittime", 0},
                      {"retentiontime", 3600},
                      {"datadir", SpillDir()},
                      {"datadirgray", dir.Join("data/resendgray")}};
    cfg_["log"]["loglevel"] = "INFO";
    for (const char* group : {"net", "diskio", "agent"}) {
      cfg_["interval"][group] = kNever;
    }
  }

  // Turns the HTTP API on at a port the agent binds itself ("listen_port" 0,
  // any free one), so no other test can take it first; AgentRun::ApiPort
  // tells which port that is.
  void EnableHttpAtAnyPort() {
    cfg_["http"]["enabled"] = true;
    cfg_["http"]["listen_port"] = 0;
  }

  const std::string& WorkDir() const { return dir_.path(); }
  std::string SpillDir() const { return dir_.Join("data/resend"); }
  std::string LogDir(const std::string& run) const { return dir_.Join("log-" + run); }
  nlohmann::json& operator[](const char* key) { return cfg_[key]; }

  // Writes the configuration of `run` and returns its path.
  std::string Write(const std::string& run, const Periods& periods) {
    cfg_["interval"]["cpu"] = periods.cpu;
    cfg_["interval"]["mem"] = periods.mem;
    cfg_["interval"]["load"] = periods.load;
    cfg_["transfer"]["interval"] = periods.transfer;
    cfg_["log"]["logdir"] = LogDir(run);
    const std::string path = dir_.Join(run + ".json");
    WriteFile(path, cfg_.dump(2));
    return path;
  }

 private:
  const TempDir& dir_;
  nlohmann::json cfg_;
};

// One run of the agent binary, started by the constructor.
class AgentRun {
 public:
  AgentRun(AgentConfig& config, const std::string& run, const Periods& periods)
      : logDir_(config.LogDir(run)),
        process_(std::vector<std::string>{AgentBinary(), "-c", config.Write(run, periods)}, config.WorkDir()) {}

  // Whether start-up ended within 60 seconds (generous for a busy host).
  bool Started() { return process_.WaitForOutput("[main] start agent success", std::chrono::seconds(60)); }
  // SIGTERM and the end of the process.
  ProcessResult Stop() {
    process_.Signal(SIGTERM);
    return process_.Wait(std::chrono::seconds(60));
  }
  // The end of a process that ends by itself, at most `limit` away.
  ProcessResult WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return process_.Wait(limit);
  }
  // SIGKILL: the process ends wherever it is, with nothing flushed or spilled.
  ProcessResult Kill() {
    process_.Signal(SIGKILL);
    return process_.Wait(std::chrono::seconds(60));
  }
  std::string Stderr() const { return process_.Stderr(); }
  pid_t pid() const { return process_.pid(); }

  // The port of the agent's API listeners, read off its start-up line
  // "[INFO][http][StartHttp] http listening [ip:port ...]" once it is out; 0
  // when it is not out within 60 seconds.
  int ApiPort() const {
    static const std::regex line(R"(\[INFO\]\[http\]\[StartHttp\] http listening \[[^\]\n]*:([0-9]+)\])");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::smatch found;
      const std::string err = process_.Stderr();
      if (std::regex_search(err, found, line)) return std::stoi(found[1]);
      if (std::chrono::steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The agent log so far.
  std::string Log() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      text += ReadFile(entry.path().string());
    }
    return text;
  }
  // How often `text` occurs in the agent log so far.
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::string logDir_;
  ChildProcess process_;
};

}  // namespace agent::testing
