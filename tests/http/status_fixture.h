#pragma once

// An agent state with known values for the status page's tests: two groups
// (one not run yet), name-service answers, an open back-off window, spill
// files, the host's readings on the gauges, and three recorded minutes of the
// delivery path and the host around a gap (minutes 0, 1 and 3).

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "api_fixture.h"
#include "metrics/gauges.h"
#include "metrics/minute_history.h"
#include "support/subprocess.h"

namespace agent::http::testing {

// A minute start; the page's clock stands 15 s into the fifth minute, so the
// last minute shown is the fourth (minute 3).
inline constexpr int64_t kStatusT0 = 1'800'000'000;
inline constexpr int64_t kStatusNow = kStatusT0 + 4 * 60 + 15;

inline config::GlobalConfig statusConfig(const std::string& spillDir) {
  config::GlobalConfig record;
  record.ip = "10.1.2.3";
  record.transfer.emplace();
  record.transfer->ns = "/ns/transfer";
  record.transfer->gray = "/ns/gray";
  record.heartbeat.emplace();
  record.heartbeat->ns = "/ns/hbs";
  record.resend.emplace();
  record.resend->datadir = spillDir;
  record.resend->datadirgray = spillDir + "-gray";  // never created
  return record;
}

struct StatusParts {
  agent::testing::TempDir dir;
  std::string spill = dir.Join("spill");
  std::unique_ptr<ApiParts> parts;
  metrics::MinuteHistory minutes;
  HttpDeps deps;

  StatusParts() : parts(makeParts(spill)), deps(parts->Deps()) {
    agent::testing::WriteFile(spill + "/1800000000", "0123456789");
    agent::testing::WriteFile(spill + "/1800000060", "01234");
    parts->clock.SetWallSeconds(kStatusNow);

    metrics::Stats& s = parts->stats;
    s.BuiltInProcesNum = 120;
    s.TransferSuccessNum = 90;
    s.TransferFailedNum = 6;
    s.SpillWrittenNum = 6;
    s.ResentNum = 2;
    s.SpillExpiredNum = 3;
    s.GroupLatency.Record("funcs.CpuMetrics", {.lastCycle = kStatusNow - 5, .values = 17, .latencyMs = 42});
    s.GroupLatency.Record("funcs.Unlisted", {.lastCycle = kStatusNow - 50, .values = 1, .latencyMs = 3});

    metrics::Gauges& g = parts->gauges;
    g.ProCpuUsage().Add({{"cpu", "cpu"}}).Set(48.25);
    g.ProCpuUsage().Add({{"cpu", "cpu0"}}).Set(97);
    g.RegisterMemGauges().ProMemUsedPercent.Set(43.5);
    g.ProLoadAvg1Min().Set(1.75);
    g.ProIoUtil().Add({{"device", "sda"}}).Set(12);
    g.ProIoUtil().Add({{"device", "sdb"}}).Set(30);
    g.ProNetInBytes().Add({{"iface", "eth0"}}).Set(1 << 20);
    g.ProNetOutBytes().Add({{"iface", "eth0"}}).Set(1 << 19);

    minutes.Record(kStatusT0 + 60, {.delivered = 40}, 2,
                   {.cpuBusyPercent = 20, .memUsedPercent = 40.5, .load1 = 0.5, .diskUtilPercent = 10, .disk = "sda",
                    .netBytesPerSecond = 1500, .iface = "eth0"});
    minutes.Record(kStatusT0 + 2 * 60, {.delivered = 70}, 5,
                   {.cpuBusyPercent = 35, .memUsedPercent = 41, .load1 = 1.25, .diskUtilPercent = 55.5, .disk = "sdb",
                    .netBytesPerSecond = 3 << 20, .iface = "eth0"});
    // The memory collector had not run yet when the agent restarted its hour.
    minutes.Record(kStatusT0 + 4 * 60, {.delivered = 90, .failed = 6, .spilled = 6}, 7,
                   {.cpuBusyPercent = 62.5, .load1 = 2, .diskUtilPercent = 90, .disk = "sdb",
                    .netBytesPerSecond = 2 << 20, .iface = "eth0"});

    deps.groups = {{.name = "funcs.CpuMetrics", .interval = 10}, {.name = "funcs.MemMetrics", .interval = 60}};
    deps.lookup = [](const std::string& shortName) -> Result<std::set<std::string>> {
      if (shortName == "transferns") return std::set<std::string>{"10.0.0.7:8433", "10.0.0.8:8433"};
      if (shortName == "heartbeatns") return std::set<std::string>{"10.0.0.9:8434"};
      return Error{"no node for " + shortName};
    };
    deps.delivery = [] {
      return DeliveryReading{
          .queueLen = 7, .blockedProducers = 1, .backoff = true, .backoffStart = kStatusNow - 20, .backoffSeconds = 60};
    };
    deps.minutes = &minutes;
  }

 private:
  static std::unique_ptr<ApiParts> makeParts(const std::string& spill) {
    std::filesystem::create_directories(spill);
    return std::make_unique<ApiParts>(statusConfig(spill));
  }
};

}  // namespace agent::http::testing
