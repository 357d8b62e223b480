#pragma once

// An agent state with known values for the status page's tests: two groups
// (one not run yet), name-service answers, an open back-off window, spill
// files and three recorded minutes around a gap (minutes 0, 1 and 3).

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "api_fixture.h"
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

    minutes.Record(kStatusT0 + 60, {.delivered = 40}, 2);
    minutes.Record(kStatusT0 + 2 * 60, {.delivered = 70}, 5);
    minutes.Record(kStatusT0 + 4 * 60, {.delivered = 90, .failed = 6, .spilled = 6}, 7);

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
