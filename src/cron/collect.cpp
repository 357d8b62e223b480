#include "cron/collect.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "common/duration.h"
#include "common/rand.h"
#include "common/thread_name.h"
#include "log/log.h"
#include "proto/orvane3.pb.h"

namespace agent::cron {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

// A collector that throws must not end its group's task: it counts as a
// collector that returned no list.
funcs::CollectResult Call(const funcs::Collector& collector) {
  try {
    return collector.fn();
  } catch (const std::exception& e) {
    log::ERRORF("[cron][collect] func %s failed: %s\n", collector.name.c_str(), e.what());
  } catch (...) {
    log::ERRORF("[cron][collect] func %s failed\n", collector.name.c_str());
  }
  return std::nullopt;
}

std::string GroupNames(const std::vector<funcs::Collector>& fns) {
  std::string names;
  for (const auto& f : fns) {
    if (!names.empty()) names += ",";
    names += f.name;
  }
  return names;
}

// One cycle stamped with `tick`, the wall time at which it began.
void runCycleAt(std::chrono::system_clock::time_point tick, int64_t sec, const std::vector<funcs::Collector>& fns,
                const CollectEnv& env) {
  const auto start = env.clock->Monotonic();
  std::vector<MetricValuePtr> values;
  for (const funcs::Collector& collector : fns) {
    funcs::CollectResult items = Call(collector);
    if (!items) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", collector.name.c_str());
      continue;
    }
    if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", collector.name.c_str());
      continue;
    }
    for (MetricValuePtr& v : *items) {
      if (v) values.push_back(std::move(v));
    }
  }

  metrics::Stats& stats = *env.stats;
  stats.BuiltInProcesNum += static_cast<int64_t>(values.size());
  const int64_t latency = duration_cast<milliseconds>(env.clock->Monotonic() - start).count();
  metrics::RecordLatency(stats.BuiltInCurrentLatency, stats.BuiltInMaxLatency, latency);
  if (!fns.empty()) {
    stats.GroupLatency.Record(
        fns.front().name,
        {.lastCycle = UnixSeconds(tick), .values = static_cast<int64_t>(values.size()), .latencyMs = latency});
  }
  if (values.empty()) return;

  const std::string ip = env.config->Get()->ip;
  const int64_t timestamp = UnixSeconds(tick);
  const std::size_t count = values.size();
  for (MetricValuePtr& v : values) {
    v->set_endpoint(ip);
    v->set_timestamp(timestamp);
    v->set_frequency(sec);
  }
  // All at once: the consumer wakes once for the cycle, not once per value.
  env.put(std::move(values));
  stats.LastUploadTime = UnixSeconds(env.clock->Now());
  log::INFOF("[cron][collect] %zu values queued, func names: %s\n", count, GroupNames(fns).c_str());
}

}  // namespace

void RunCycle(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env) {
  runCycleAt(env.clock->Now(), sec, fns, env);
}

void collect(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env) {
  if (sec <= 0) {
    log::ERRORF("[cron][collect] interval %lld is not positive, group not started, func names: %s\n",
                static_cast<long long>(sec), GroupNames(fns).c_str());
    return;
  }
  auto stopped = [&] { return env.stopped && env.stopped(); };
  Clock& clock = *env.clock;

  // A period beyond any sense (a century) stays within the clock's range.
  const seconds period = ConfiguredSeconds(sec);
  const int64_t offset = env.randInt(period.count());
  if (offset > 0) clock.Sleep(seconds(offset));

  // Ticks fall on origin + k * period. After a cycle the next one starts at
  // the following tick, or at once when ticks fell due while it ran; those
  // missed ticks are not made up.
  const auto origin = clock.Monotonic();
  auto ticksDue = [&] { return (clock.Monotonic() - origin) / period; };
  int64_t next = 1;
  // The Unix second of the last cycle's stamp; no second gets two cycles.
  std::optional<int64_t> lastStamp;
  for (;;) {
    const auto due = origin + next * period;
    for (auto now = clock.Monotonic(); now < due; now = clock.Monotonic()) {
      if (stopped()) return;
      clock.Sleep(due - now);
    }
    if (stopped()) return;
    // A wake-up late by more than a period (the process was stopped) serves
    // the newest tick due and drops the older ones; serving an older one
    // would leave the newest to run at once after it, in the same second.
    next = std::max(next, ticksDue());
    const auto tick = clock.Now();
    // A late tick can still land in the second of the cycle before it when
    // the ticks' phase is not on whole seconds: it is dropped like a missed one.
    if (UnixSeconds(tick) != lastStamp) {
      lastStamp = UnixSeconds(tick);
      runCycleAt(tick, sec, fns, env);
    }
    const int64_t reached = ticksDue();
    next = reached > next ? reached : next + 1;
  }
}

int64_t RandomOffset(int64_t n) { return RandomBetween(0, n - 1); }

void Collect(const std::vector<funcs::FuncsAndInterval>& groups, const CollectEnv& env) {
  if (!env.config->Get()->Transfer().enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  env.clock->Sleep(seconds(1));
  for (const funcs::FuncsAndInterval& group : groups) {
    std::thread([group, env] {
      NameThisThread("collect");
      collect(group.Interval, group.Fs, env);
    }).detach();
  }
}

}  // namespace agent::cron
