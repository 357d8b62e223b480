// The monitored lists filled from a fake heartbeat server on loopback and the
// configuration's static lists; a failed fetch keeps what the server sent last.

#include "funcs/monitored_refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/timer_service.h"
#include "grpc/fake_server.h"
#include "grpc/grpc_cache.h"
#include "grpc/grpc_test_env.h"
#include "grpc/heartbeat_calls.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeDiscovery;
using agent::testing::FakeServer;
using agent::testing::LogReader;

// Each process becomes "name/type", for example "nginx/1", so one vector comparison covers both
// fields and the order.
std::vector<std::string> Processes(const MonitoredListsSource& lists) {
  std::vector<std::string> out;
  for (const MonitorProcess& p : lists.Get()->MonitorProcesses) {
    out.push_back(p.ProcessName + "/" + std::to_string(p.ProcessType));
  }
  return out;
}

// Only the name and the short name are kept; a test that cares about the id has to look at the row
// itself.
std::vector<std::string> Keywords(const config::KlogConfCache& klog) {
  std::vector<std::string> out;
  for (const config::KlogConf& row : klog.Items()) out.push_back(row.Name + "/" + row.ShortName);
  return out;
}

class MonitoredRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client finds the fake server through this discovery entry; replacing it with an empty
    // list leaves the client without a server.
    discovery_.Set("heartbeatns", {server_->addr()});
    orvane3::MonitorItemsResponse items;
    auto* process = items.add_monitorprocesses();
    process->set_processname("nginx");
    process->set_processtype(1);
    items.add_monitorports(80);
    items.add_monitorports(443);
    server_->monitorItems = items;
    orvane3::KernelLogConfResponse keywords;
    auto* keyword = keywords.add_klogconfs();
    keyword->set_id(7);
    keyword->set_name("Out of memory");
    keyword->set_shortname("OOM");
    keyword->set_modifytime(99);
    server_->kernelLogConf = keywords;
    SetStatic({});
  }

  // The agent's configuration with `monitor` as its static lists.
  void SetStatic(std::optional<config::MonitorSection> monitor) {
    testing::SetConfig(config_, "10.1.2.3", "", "", 1);
    // The current configuration is copied, changed and then installed as a whole, so a holder of
    // the earlier object doesn't see it change.
    auto cfg = std::make_shared<config::GlobalConfig>(*config_.Get());
    cfg->monitor = std::move(monitor);
    config_.Set(cfg);
  }

  config::Source config_;
  FakeDiscovery discovery_;
  std::unique_ptr<FakeServer> server_ = std::make_unique<FakeServer>();
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  grpc::GrpcCache pool_{config_, discovery_.Lookups()};
  grpc::HeartbeatClient hbs_{{.pool = pool_, .config = config_, .stats = stats_, .gauges = gauges_}};
  MonitoredListsSource lists_;
  config::KlogConfCache klog_;
  // Members are initialised in the order of declaration, and this one is built from the client,
  // the configuration and the two lists. Moved further up, it would be handed objects that don't
  // exist yet.
  MonitoredRefresh refresh_{HeartbeatFetchers(hbs_, config_), config_, lists_, klog_};
};

// Server rows come first and static rows follow, without those the server already sent: ports 80
// and 443 merged with 443 and 8080 give 80, 443, 8080. For a keyword known to both, the server's
// short name OOM wins over the static "other".
TEST_F(MonitoredRefreshTest, FillsTheListsFromTheServerAndTheConfiguration) {
  config::MonitorSection local;
  local.processes = {{"nginx", 1}, {"app.jar", 2}};
  local.ports = {443, 8080};
  local.klog = {{"Out of memory", "other"}, {"EXT4-fs error", "EXT4"}};
  SetStatic(local);
  // Blocks until the flag is no longer false. The refresh has to notify as well as store, or a
  // thread already asleep here might never wake and the join below would hang.
  std::thread waiter([this] { klog_.KlogConfInited.wait(false); });

  refresh_.RefreshOnce();
  waiter.join();
  EXPECT_TRUE(klog_.KlogConfInited);
  EXPECT_EQ(Processes(lists_), (std::vector<std::string>{"nginx/1", "app.jar/2"}));
  EXPECT_EQ(lists_.Get()->Ports, (std::vector<uint32_t>{80, 443, 8080}));
  EXPECT_EQ(Keywords(klog_), (std::vector<std::string>{"Out of memory/OOM", "EXT4-fs error/EXT4"}));
  // Only the server's row was given the id 7, so this shows which of the two rows of that name was
  // kept.
  EXPECT_EQ(klog_.Items().front().Id, 7);
  ASSERT_EQ(server_->monitorRequests().size(), 1u);
  EXPECT_EQ(server_->monitorRequests()[0].ip(), "10.1.2.3");
  EXPECT_EQ(server_->klogRequests()[0].ip(), "10.1.2.3");
}

// The first pass fills the lists, then the server goes away. The two fetches fail independently,
// so the second pass leaves one log line for each of them.
TEST_F(MonitoredRefreshTest, AFailedFetchKeepsTheLastListsAndIsLoggedOnce) {
  refresh_.RefreshOnce();
  server_->Stop();
  LogReader log;
  refresh_.RefreshOnce();
  EXPECT_EQ(Processes(lists_), std::vector<std::string>{"nginx/1"});
  EXPECT_EQ(lists_.Get()->Ports, (std::vector<uint32_t>{80, 443}));
  EXPECT_EQ(Keywords(klog_), std::vector<std::string>{"Out of memory/OOM"});
  EXPECT_EQ(log.Count("[funcs][MonitoredRefresh] fetch monitor items failed, keep the last lists:"), 1);
  EXPECT_EQ(log.Count("[funcs][MonitoredRefresh] fetch kernel log keywords failed, keep the last keywords:"), 1);
}

TEST_F(MonitoredRefreshTest, WithoutServerOnlyStaticKeywordsMarkTheRowsReceived) {
  discovery_.Set("heartbeatns", {});
  refresh_.RefreshOnce();
  EXPECT_TRUE(lists_.Get()->Ports.empty());
  EXPECT_TRUE(klog_.Items().empty());
  // With neither a server nor static keywords the flag stays false, so a thread waiting on it goes
  // on waiting.
  EXPECT_FALSE(klog_.KlogConfInited);

  config::MonitorSection local;
  local.ports = {22};
  // A static keyword is enough to set the flag, although no server has answered.
  local.klog = {{"Call Trace", "TRACE"}};
  SetStatic(local);
  refresh_.RefreshOnce();
  EXPECT_EQ(lists_.Get()->Ports, std::vector<uint32_t>{22});
  EXPECT_EQ(Keywords(klog_), std::vector<std::string>{"Call Trace/TRACE"});
  EXPECT_TRUE(klog_.KlogConfInited);
}

TEST_F(MonitoredRefreshTest, RefreshesEveryFiveMinutes) {
  testing::FakeClock clock;
  TimerService timers(clock, std::chrono::nanoseconds(0));
  std::vector<std::chrono::nanoseconds> passes;
  // The runner notes the fake time and runs the job at once on the test's own thread, so each
  // recorded pass has finished its request before the loop goes on.
  refresh_.Start(timers, [&](std::function<void()> job) {
    passes.push_back(clock.Elapsed());
    job();
  });
  while (passes.size() < 3) {
    const std::optional<TimerService::TimePoint> next = timers.RunDue();
    // Without a next timer the loop would never reach three passes, and the line below would read
    // an empty optional.
    ASSERT_TRUE(next.has_value());
    // Jumps exactly to the next due time, which makes the passes land on 0, 300 and 600 seconds
    // without any real waiting.
    clock.Advance(*next - clock.Monotonic());
  }
  EXPECT_EQ(server_->monitorRequests().size(), 3u);
  EXPECT_EQ(passes, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(0), std::chrono::seconds(300),
                                                            std::chrono::seconds(600)}));
}

}  // namespace
}  // namespace agent::funcs
