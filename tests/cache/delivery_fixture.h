#pragma once

// Shared pieces of the delivery tests: a fake clock whose pauses take no time,
// scripted senders that record what they were given, a temporary spill
// directory and the log lines written meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "cache/delivery_env.h"
#include "common/clock.h"
#include "config/config.h"
#include "funcs/metric_value.h"
#include "log/log.h"
#include "proto/orvane3.pb.h"

namespace agent::cache::testing {

inline constexpr int64_t kStartSecond = 1700000000;

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(now_));
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(mono_));
  }
  void Sleep(std::chrono::nanoseconds d) override { Advance(d); }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    mono_ += d;
  }
  // Moves the wall clock only, as an operator setting the time does.
  void SetWallSeconds(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::chrono::seconds(seconds);
  }
  int64_t WallSeconds() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_).count();
  }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds now_ = std::chrono::seconds(kStartSecond);
  std::chrono::nanoseconds mono_ = std::chrono::hours(1000);
};

// A sender whose answers are scripted: each call takes the next scripted
// outcome, and the default once the script is used up.
class FakeSender {
 public:
  void Script(std::vector<bool> outcomes) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(outcomes.begin(), outcomes.end());
  }
  void SetDefault(bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = ok;
  }
  Status Call(const Batch& values, int attempt) {
    std::lock_guard<std::mutex> lock(mu_);
    bool ok = default_;
    if (!script_.empty()) {
      ok = script_.front();
      script_.pop_front();
    }
    sizes_.push_back(values.size());
    attempts_.push_back(attempt);
    if (ok) {
      for (const auto& v : values) {
        delivered_.push_back(*v);
      }
      return {};
    }
    return Error{"scripted failure"};
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return sizes_;
  }
  std::vector<int> Attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  std::vector<MetricValue> Delivered() {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_;
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return sizes_.size();
  }

 private:
  std::mutex mu_;
  std::deque<bool> script_;
  bool default_ = true;
  std::vector<std::size_t> sizes_;
  std::vector<int> attempts_;
  std::vector<MetricValue> delivered_;
};

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The lines of the agent log written since the test program started (the log
// goes to a temporary directory for the whole program).
std::string LogText();

MetricValuePtr Value(const std::string& metric, double value, int64_t timestamp);
Batch Values(std::size_t count, const std::string& prefix = "m", int64_t timestamp = kStartSecond);

// The entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir);
std::vector<std::string> Lines(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A test with a fake clock, fake senders, pauses that advance the clock and a
// configuration whose spill directories lie in a temporary directory.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest();
  ~DeliveryTest() override;

  // Edits the configuration record of the test.
  void Configure(const std::function<void(config::GlobalConfig&)>& edit) { config_.Update(edit); }

  std::string dataDir() const { return tmp_ / "data"; }
  std::string grayDir() const { return tmp_ / "datagray"; }

  TempDir tmp_;
  FakeClock clock_;
  FakeSender primary_;
  FakeSender gray_;
  config::Source config_;
  metrics::Stats stats_;
  std::atomic<int64_t>& retryNum_ = stats_.TransferRetryNum;
  std::atomic<int64_t>& grayRetryNum_ = stats_.TransferGrayRetryNum;
  std::mutex pausesMu_;
  std::vector<std::chrono::nanoseconds> pauses_;  // every pause taken, in order
  std::vector<int> randArgs_;                     // every bound handed to randInt
  Pauser pauser_;
  DeliveryEnv env_;

  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard<std::mutex> lock(pausesMu_);
    return pauses_;
  }
  std::vector<int> RandArgs() {
    std::lock_guard<std::mutex> lock(pausesMu_);
    return randArgs_;
  }
};

// ---- definitions ----

namespace detail {

inline std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "delivery_test_XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/nonexistent";
  }
  return made;
}

// The agent log of the whole test program goes to one temporary directory.
inline const std::string& logDir() {
  // Removed when the program ends, after the last line is written.
  struct LogDir {
    std::string path;
    LogDir() : path(makeTempDir()) { log::InitLogger(path, "delivery_", ".log", 50, "DEBUG"); }
    ~LogDir() {
      log::Flush();
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const LogDir dir;
  return dir.path;
}

}  // namespace detail

inline TempDir::TempDir() : path_(detail::makeTempDir()) {}

inline TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

inline std::string LogText() {
  log::Flush();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(detail::logDir())) {
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

inline MetricValuePtr Value(const std::string& metric, double value, int64_t timestamp) {
  auto v = std::make_shared<MetricValue>();
  v->set_metric(metric);
  v->set_endpoint("10.1.2.3");
  v->set_tags("core=1");
  v->set_value(value);
  v->set_timestamp(timestamp);
  v->set_metrictype("gauge");
  v->set_frequency(10);
  return v;
}

inline Batch Values(std::size_t count, const std::string& prefix, int64_t timestamp) {
  Batch batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(Value(prefix + "." + std::to_string(i), static_cast<double>(i) + 0.5, timestamp));
  }
  return batch;
}

inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline DeliveryTest::DeliveryTest()
    : pauser_([this](std::chrono::nanoseconds d) {
        {
          std::lock_guard<std::mutex> lock(pausesMu_);
          pauses_.push_back(d);
        }
        clock_.Advance(d);
      }) {
  detail::logDir();
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->ip = "10.1.2.3";
  cfg->transfer = config::TransferSection{};
  cfg->package = config::PackageSection{.size = 1000, .frequency = 10, .queuelen = 100};
  cfg->resend = config::ResendSection{
      .enabled = true, .splittime = 60, .retentiontime = 3600, .datadir = dataDir(), .datadirgray = grayDir()};
  config_.Set(cfg);

  env_.update = [this](const Batch& values, int attempt) { return primary_.Call(values, attempt); };
  env_.updateGray = [this](const Batch& values) { return gray_.Call(values, 0); };
  env_.config = &config_;
  env_.stats = &stats_;
  env_.clock = &clock_;
  // The longest pause each time, so the bounds show in the recorded pauses.
  env_.randInt = [this](int n) {
    std::lock_guard<std::mutex> lock(pausesMu_);
    randArgs_.push_back(n);
    return n - 1;
  };
  env_.pauser = &pauser_;
}

inline DeliveryTest::~DeliveryTest() = default;

}  // namespace agent::cache::testing
