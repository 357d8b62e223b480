#include "cron/collect.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/pooled_job.h"
#include "common/rand.h"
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

namespace {

// One group on the timer: the timer's job looks at each tick whether a cycle
// runs; if none does it hands one to the executor. The cycle, when it ends,
// starts one more at once if a tick fell due while it ran, and otherwise
// leaves the next tick to the timer. So cycles of a group never overlap, at
// most one waiting tick is served late, and ticks keep the phase of `origin`.
struct Group : std::enable_shared_from_this<Group> {
  Group(int64_t s, std::vector<funcs::Collector> f, CollectEnv e, seconds p, std::chrono::steady_clock::time_point o)
      : sec(s), fns(std::move(f)), env(std::move(e)), period(p), origin(o) {}

  bool stopped() const { return env.stopped && env.stopped(); }
  int64_t ticksDue() const { return (env.clock->Monotonic() - origin) / period; }

  // The timer's job at a tick (or a late wake-up): the delay to the next tick.
  std::optional<std::chrono::nanoseconds> onTick() {
    if (stopped()) return std::nullopt;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!running) {
        running = true;
        served = ticksDue();
        start = true;
      }
    }
    if (start) env.run([self = shared_from_this()] { self->cycles(); });
    return UntilNextTick(origin, env.clock->Monotonic(), period);
  }

  void cycles() {
    for (;;) {
      const auto tick = env.clock->Now();
      // A late tick can land in the second of the cycle before it when the
      // ticks' phase is not on whole seconds: it is dropped like a missed one.
      if (UnixSeconds(tick) != lastStamp) {
        lastStamp = UnixSeconds(tick);
        runCycleAt(tick, sec, fns, env);
      }
      // Under the lock the timer's job takes too: a tick that falls due from
      // here on finds the group idle and starts a cycle itself.
      std::lock_guard<std::mutex> lock(mu);
      const int64_t reached = ticksDue();
      if (reached <= served || stopped()) {
        running = false;
        return;
      }
      served = reached;
    }
  }

  const int64_t sec;
  const std::vector<funcs::Collector> fns;
  const CollectEnv env;
  const seconds period;
  const std::chrono::steady_clock::time_point origin;

  std::mutex mu;
  bool running = false;  // a cycle is under way or handed to the executor; guarded by mu
  int64_t served = 0;    // the newest tick a cycle was started for; guarded by mu
  // The Unix second of the last cycle's stamp, so no second gets two cycles;
  // touched only by the cycles, which never overlap.
  std::optional<int64_t> lastStamp;
};

}  // namespace

void ScheduleGroup(int64_t sec, const std::vector<funcs::Collector>& fns, const CollectEnv& env) {
  if (sec <= 0) {
    log::ERRORF("[cron][collect] interval %lld is not positive, group not started, func names: %s\n",
                static_cast<long long>(sec), GroupNames(fns).c_str());
    return;
  }
  // A period beyond any sense (a century) stays within the clock's range.
  const seconds period = ConfiguredSeconds(sec);
  const seconds offset(env.randInt(period.count()));
  // Ticks fall on origin + k * period, k >= 1.
  auto group = std::make_shared<Group>(sec, fns, env, period, env.clock->Monotonic() + offset);
  env.timers->Add(offset + period, [group] { return group->onTick(); });
}

int64_t RandomOffset(int64_t n) { return RandomBetween(0, n - 1); }

void Collect(const std::vector<funcs::FuncsAndInterval>& groups, const CollectEnv& env) {
  if (!env.config->Get()->Transfer().enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  env.clock->Sleep(seconds(1));
  for (const funcs::FuncsAndInterval& group : groups) {
    ScheduleGroup(group.Interval, group.Fs, env);
  }
}

}  // namespace agent::cron
