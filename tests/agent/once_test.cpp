// The one-shot mode's priming: the samplers that compare two readings take one
// before and one after a pause on the clock handed in, so a fixture host that
// changes during the pause gives the rates of that change, in no real time.

#include "agent/once.h"

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/log_reader.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace agent {
namespace {

using testing::FixturePath;
using testing::TempDir;

// A clock whose first pause puts the second snapshot of the fixture host in
// place of the first, as a second passing on a real host would.
class SnapshotClock final : public Clock {
 public:
  SnapshotClock(std::string overlay, std::string root) : overlay_(std::move(overlay)), root_(std::move(root)) {}

  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(elapsed_) + kStart;
  }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::time_point(elapsed_); }
  void Sleep(std::chrono::nanoseconds d) override {
    if (pauses_++ == 0) {
      std::filesystem::copy(
          overlay_, root_,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    elapsed_ += d;
  }
  int pauses() const { return pauses_; }

  static constexpr std::chrono::seconds kStart{1'800'000'000};

 private:
  std::string overlay_;
  std::string root_;
  std::chrono::nanoseconds elapsed_{0};
  int pauses_ = 0;
};

TEST(OnceTest, RatesComeFromReadingsBeforeAndAfterTheInjectedPause) {
  // The collectors log; keep their lines out of the working directory.
  testing::LogToTempDir();
  TempDir dir;
  const std::string root = dir.Join("host");
  std::filesystem::copy(FixturePath("host-golden/s0"), root, std::filesystem::copy_options::recursive);
  config::GlobalConfig record;
  record.ip = "10.20.30.40";
  record.path = config::PathSection{.procfs = root + "/proc", .sysfs = root + "/sys", .rootfs = root};
  config::Source source(record);
  SnapshotClock clock(FixturePath("host-golden/s1"), root);
  std::ostringstream out;
  std::ostringstream err;

  // The second snapshot is in place only through the clock's pause, so the
  // rates below are right only if the pause between the readings is the
  // clock's.
  EXPECT_EQ(RunOnce(source, {.clock = &clock, .out = &out, .err = &err}), 0);
  EXPECT_GE(clock.pauses(), 1);

  // metric{tags} -> value
  std::map<std::string, nlohmann::json> values;
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line);
    values[v.value("Metric", "") + "{" + v.value("Tags", "") + "}"] = v;
  }
  const struct {
    const char* series;
    double value;
  } known[] = {
      {"sys.host.cpu.idle{cpu=cpu}", 20.2},
      {"sys.host.cpu.softirq{cpu=cpu1}", 73.3},
      {"sys.host.cpu.usage{cpu=cpu0}", 60},
      {"sys.host.cpu.softirq.higher70{}", 1},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.series);
    ASSERT_TRUE(values.count(k.series)) << out.str();
    EXPECT_DOUBLE_EQ(values[k.series].value("Value", 0.0), k.value);
    // Stamped with the injected clock, after the pause.
    EXPECT_GE(values[k.series].value("Timestamp", int64_t{0}), SnapshotClock::kStart.count() + 1);
    EXPECT_EQ(values[k.series].value("Endpoint", ""), "10.20.30.40");
  }
}

}  // namespace
}  // namespace agent
