#pragma once

// The exact account of an agent run, judged once it has stopped: the stop
// closes the send queue and spills (or counts as lost) everything still in
// the agent, then writes on its standard error how many values the queue took
// and how many it lost. Every one of those values must then have arrived at a
// sink, wait in a spill file for the next run, or be counted lost — whatever
// was in flight when the test decided to stop.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "transfer_sink.h"

namespace agent::testing {

struct StopAccount {
  int64_t queued = 0;
  int64_t lost = 0;
  int64_t spillFailed = 0;
  int64_t undecodable = 0;  // spill lines, not values
};

// The account line of a run's standard error, if it wrote one.
inline std::optional<StopAccount> ParseStopAccount(const std::string& processLog) {
  static const std::regex line(
      R"(values of this run: \d+ produced, (\d+) queued, .*, (\d+) lost \((\d+) spill failed, .*\), (\d+) undecodable)");
  std::smatch m;
  if (!std::regex_search(processLog, m, line)) {
    return std::nullopt;
  }
  return StopAccount{.queued = std::stoll(m[1]),
                     .lost = std::stoll(m[2]),
                     .spillFailed = std::stoll(m[3]),
                     .undecodable = std::stoll(m[4])};
}

// The distinct values on the whole lines of the spill files in `dir`.
inline std::set<std::string> SpilledValues(const std::string& dir) {
  std::set<std::string> values;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::istringstream in(ReadFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
      if (!v.is_discarded() && v.is_object()) {
        values.insert(ValueKey(v));
      }
    }
  }
  return values;
}

// The distinct values that the sinks behind `records` answered "ok".
inline std::set<std::string> ArrivedValues(const std::vector<SinkRecord*>& records) {
  std::set<std::string> values;
  for (SinkRecord* record : records) {
    for (const auto& call : record->Updates("ok")) {
      values.insert(call.begin(), call.end());
    }
  }
  return values;
}

// Whether the stopped run `stopped` accounts for every value it queued: the
// values arrived at the sinks or left in `spillDir`, less those kept before
// the run (`before`), plus the values it counted lost, are exactly the values
// it queued. A value lost unseen makes the sum fall short; one kept and also
// counted lost makes it overshoot. `account`, when given, receives the line.
inline ::testing::AssertionResult AllAccounted(const ProcessResult& stopped, const std::string& spillDir,
                                               const std::vector<SinkRecord*>& records,
                                               const std::set<std::string>& before = {},
                                               StopAccount* account = nullptr) {
  if (stopped.exitStatus != 0) {
    return ::testing::AssertionFailure() << "the stop ended with status " << stopped.exitStatus << ", signal "
                                         << stopped.termSignal << "\n"
                                         << stopped.err;
  }
  const std::optional<StopAccount> parsed = ParseStopAccount(stopped.err);
  if (!parsed) {
    return ::testing::AssertionFailure() << "no account line at the stop\n" << stopped.err;
  }
  if (account != nullptr) {
    *account = *parsed;
  }
  const std::set<std::string> arrived = ArrivedValues(records);
  const std::set<std::string> spilled = SpilledValues(spillDir);
  std::set<std::string> kept = arrived;
  kept.insert(spilled.begin(), spilled.end());
  for (const auto& key : before) {
    kept.erase(key);
  }
  const auto keptCount = static_cast<int64_t>(kept.size());
  if (keptCount + parsed->lost != parsed->queued) {
    return ::testing::AssertionFailure() << "queued " << parsed->queued << ", kept " << keptCount << " (arrived "
                                         << arrived.size() << ", spilled " << spilled.size() << ", kept before "
                                         << before.size() << "), counted lost " << parsed->lost;
  }
  return ::testing::AssertionSuccess() << "queued " << parsed->queued << ", kept " << keptCount << ", lost "
                                       << parsed->lost;
}

}  // namespace agent::testing
