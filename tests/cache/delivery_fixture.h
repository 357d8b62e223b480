#pragma once

// Shared pieces of the delivery tests: scripted senders that record what they
// were given, a temporary spill directory, and a fixture that puts them
// together with a fake clock whose pauses take no time and a reader of the
// log lines written meanwhile.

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

#include "cache/delivery_env.h"
#include "config/config.h"
#include "funcs/metric_value.h"
#include "proto/orvane3.pb.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::cache::testing {

using agent::testing::FakeClock;

inline constexpr int64_t kStartSecond = 1700000000;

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

MetricValuePtr Value(const std::string& metric, double value, int64_t timestamp);
Batch Values(std::size_t count, const std::string& prefix = "m", int64_t timestamp = kStartSecond);

// The entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir);
std::vector<std::string> Lines(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A test with a fake clock, fake senders, pauses that advance the clock, a
// configuration whose spill directories lie in a temporary directory, and the
// agent log from the test's start.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest();
  ~DeliveryTest() override;

  // Edits the configuration record of the test.
  void Configure(const std::function<void(config::GlobalConfig&)>& edit) { config_.Update(edit); }

  std::string dataDir() const { return tmp_ / "data"; }
  std::string grayDir() const { return tmp_ / "datagray"; }

  TempDir tmp_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStartSecond))};
  agent::testing::LogReader log_;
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

}  // namespace detail

inline TempDir::TempDir() : path_(detail::makeTempDir()) {}

inline TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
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
