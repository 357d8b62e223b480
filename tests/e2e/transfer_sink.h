#pragma once

// transfer-sink for the end-to-end tests: the process, and its record of the
// calls it answered.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace agent::testing {

// transfer-sink on a free loopback port, recording every value it receives.
class TransferSink {
 public:
  // Registered in ZooKeeper under `nodes`, where the agent discovers it. While
  // the control file exists, the file decides which calls fail. `extra` are
  // further options (the heartbeat answers, for instance).
  TransferSink(const std::string& record, const std::string& control, const std::string& zk,
               const std::vector<std::string>& nodes, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{TRANSFER_SINK_BINARY, "--port",    "0",     "--record", record,
                                  "--record-values",    "--control", control, "--zk",     zk};
    for (const auto& node : nodes) {
      args.push_back("--register");
      args.push_back(node);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    start(args, "registered");
  }
  // Known to nobody: the agent is given its address ("transfer"."addr").
  explicit TransferSink(const std::string& record) {
    start({TRANSFER_SINK_BINARY, "--port", "0", "--record", record, "--record-values"}, kListening);
  }
  ~TransferSink() {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(30));
  }
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // 0 when the sink did not come up.
  int port() const { return port_; }
  std::string Stderr() const { return process_->Stderr(); }
  pid_t pid() const { return process_->pid(); }

 private:
  static constexpr char kListening[] = "listening on 127.0.0.1:";

  // Runs the sink and reads its port once `ready` is on its standard error.
  void start(const std::vector<std::string>& args, const std::string& ready) {
    process_ = std::make_unique<ChildProcess>(args, "");
    if (process_->WaitForOutput(ready, std::chrono::seconds(60))) {
      const std::string err = process_->Stderr();
      port_ = std::stoi(err.substr(err.find(kListening) + std::string(kListening).size()));
    }
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A value as the sink records it or a spill file holds it, as text: metric,
// tags, timestamp and value, which tell two samples apart.
inline std::string ValueKey(const nlohmann::json& value) {
  // The JSON form leaves out a zero value.
  const nlohmann::json v = value.value("Value", nlohmann::json(0.0));
  std::string number = v.dump();
  if (v.is_number()) {
    char text[32];
    number.assign(text, std::to_chars(text, text + sizeof text, v.get<double>()).ptr);
  }
  return value.value("Metric", "") + "|" + value.value("Tags", "") + "@" +
         std::to_string(value.value("Timestamp", int64_t{0})) + "=" + number;
}

// The sink's record, parsed as it grows.
class SinkRecord {
 public:
  explicit SinkRecord(std::string path) : path_(std::move(path)) {}

  // Every line so far; only the lines added since the last call are parsed.
  const std::vector<nlohmann::json>& Lines() {
    const std::string text = ReadFile(path_);
    for (size_t end = text.find('\n', parsed_); end != std::string::npos; end = text.find('\n', parsed_)) {
      nlohmann::json line = nlohmann::json::parse(text.substr(parsed_, end - parsed_), nullptr, false);
      if (!line.is_discarded()) {
        lines_.push_back(std::move(line));
      }
      parsed_ = end + 1;
    }
    return lines_;
  }

  std::vector<nlohmann::json> Of(const std::string& method) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& line : Lines()) {
      if (line.value("method", "") == method) {
        found.push_back(line);
      }
    }
    return found;
  }

  // The values (as ValueKey) of the Update calls with the given answer ("ok"
  // or "failed"), call by call, from the `from`-th record line on.
  std::vector<std::multiset<std::string>> Updates(const std::string& answer, size_t from = 0) {
    std::vector<std::multiset<std::string>> calls;
    const std::vector<nlohmann::json>& lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("method", "") != "Update" || lines[i].value("answer", "") != answer) {
        continue;
      }
      std::multiset<std::string>& values = calls.emplace_back();
      for (const nlohmann::json& v : lines[i]["request"].value("MetricValues", nlohmann::json::array())) {
        values.insert(ValueKey(v));
      }
    }
    return calls;
  }

 private:
  std::string path_;
  size_t parsed_ = 0;
  std::vector<nlohmann::json> lines_;
};

}  // namespace agent::testing
