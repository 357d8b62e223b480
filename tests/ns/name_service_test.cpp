/*
 * Tests the service that keeps the name container filled from the configured ZooKeeper paths, with
 * a real server for the data and a fake clock for the schedule. Start makes the first fetch in
 * place and sets a timer; a later pass happens when a test moves the clock and runs the timers.
 * Watch events come from the server in real time and need no clock, so waiting for them does not
 * bring a pass closer.
 */
#include "ns/name_service.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/log.h"
#include "nameservice/nameservice.h"
#include "support/fake_clock.h"
#include "support/log_reader.h"
#include "support/zk_server.h"

namespace agent::ns {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::LogReader;
using testing::NameNodePayload;
using testing::WaitUntil;
using testing::ZkAdmin;

// GetInstance reports no error, so an unknown name reads as ":0"; LookupError shows the reason.
std::string Address(const nameservice::NameContainer& names, const std::string& shortName) {
  auto [ip, port] = nameservice::GetInstance(names, shortName);
  return ip + ":" + std::to_string(port);
}

std::string LookupError(const nameservice::NameContainer& names, const std::string& shortName) {
  auto all = nameservice::GetAllInstance(names, shortName);
  return all.ok() ? "" : all.error().message;
}

TEST(ZookeeperNamesTest, BuildsTheShortNamesFromTheConfiguration) {
  struct Case {
    std::string name;
    std::string heartbeatNs, transferNs, gray;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"no gray", "/hbs", "/transfer", "", {{"heartbeatns", "/hbs"}, {"transferns", "/transfer"}}},
      {"gray",
       "/hbs",
       "/transfer",
       "/gray",
       {{"heartbeatns", "/hbs"}, {"transferns", "/transfer"}, {"transfergray", "/gray"}}},
      {"empty paths still entered", "", "", "", {{"heartbeatns", ""}, {"transferns", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GlobalConfig record;
    record.heartbeat.emplace().ns = c.heartbeatNs;
    record.transfer.emplace().ns = c.transferNs;
    // An empty gray path adds no "transfergray" entry, while the other two names are entered even
    // with empty paths.
    record.transfer->gray = c.gray;
    EXPECT_EQ(ZookeeperNames(record), c.expected);
  }
  // The heartbeat and transfer parts may be missing altogether and then give the same result as
  // empty paths.
  EXPECT_EQ(ZookeeperNames(config::GlobalConfig{}),
            (std::map<std::string, std::string>{{"heartbeatns", ""}, {"transferns", ""}}));
}

// Neither "heartbeatns" (its path is left empty) nor "transfergray" (not
// configured) is ever fetched successfully by these tests, whatever their order.
class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect_ = testing::SharedZkConnectString();
    ASSERT_FALSE(connect_.empty());
    admin_ = std::make_unique<ZkAdmin>(connect_);
    root_ = testing::UniqueZkPath("/ns-test");
    transfer_ = root_ + "/transfer";
  }
  // Jobs run on the calling thread, so the first fetch is done when this returns and a pass is
  // done when RunDue returns.
  void Start(std::chrono::nanoseconds period) {
    StartNameService(NameServiceOptions{.container = names_.get(),
                                        .config = &config_,
                                        .refreshPeriod = period,
                                        .timers = &timers_,
                                        .run = [](std::function<void()> job) { job(); }});
  }
  // The time to the refresh's next pass.
  std::chrono::nanoseconds UntilNextPass() {
    // RunDue runs what is due already and gives the time of the next timer; no timer at all reads
    // as the longest wait.
    const std::optional<TimerService::TimePoint> next = timers_.RunDue();
    return next ? *next - clock_.Monotonic() : std::chrono::nanoseconds::max();
  }
  // Moves the clock to the next pass and runs it (in place).
  void NextPass() {
    // Advances by exactly the time left, so the pass becomes due and no second period is started.
    clock_.Advance(UntilNextPass());
    (void)timers_.RunDue();
  }

  // Publishes a whole new record, as the service reads its configuration again at each pass.
  void Configure(const std::string& zk) {
    auto record = std::make_shared<config::GlobalConfig>();
    record->zk = zk;
    record->heartbeat.emplace().ns = "";
    record->transfer.emplace().ns = transfer_;
    config_.Set(record);
  }

  std::string connect_;
  std::unique_ptr<ZkAdmin> admin_;
  std::string root_;
  std::string transfer_;
  FakeClock clock_;
  LogReader logs_;
  config::Source config_;
  std::shared_ptr<nameservice::NameContainer> names_ =
      nameservice::NameContainer::Create(zookeeper::ZkConnPool::Create());
  // Declared after the clock it refers to and after the container and configuration its jobs use,
  // so it is built last and destroyed first.
  TimerService timers_{clock_, std::chrono::nanoseconds(0)};
};

TEST_F(NameServiceTest, FetchesWithWatchesAtStartAndPollsEveryPeriod) {
  ASSERT_EQ(admin_->Create(transfer_ + "/a", NameNodePayload("10.1.0.1", 8001)), 0);
  Configure(connect_);
  Start(std::chrono::seconds(300));

  EXPECT_EQ(Address(*names_, "transferns"), "10.1.0.1:8001");
  std::string logged = logs_.Text();
  EXPECT_NE(logged.find("[update_names]name container info: "), std::string::npos);
  EXPECT_NE(logged.find("transferns=[" + transfer_ + "/a(10.1.0.1:8001)]"), std::string::npos);
  // The empty service-node path of "heartbeatns" cannot be listed.
  EXPECT_NE(logged.find("[update_names]fetch node name error: "), std::string::npos);
  EXPECT_EQ(LookupError(*names_, "heartbeatns"), "shortname to zk node empty");
  EXPECT_EQ(LookupError(*names_, "transfergray"), "shortname to zk node empty");
  EXPECT_EQ(Address(*names_, "transfergray"), ":0");

  // The watch brings a new instance without waiting for the poll.
  ASSERT_EQ(admin_->Create(transfer_ + "/b", NameNodePayload("10.1.0.2", 8002)), 0);
  EXPECT_TRUE(WaitUntil([this] {
    auto all = nameservice::GetAllInstance(*names_, "transferns");
    return all.ok() && all.value().size() == 2;
  }));

  // The fake clock stood still while the watch was awaited, so the full period is left.
  EXPECT_EQ(UntilNextPass(), std::chrono::seconds(300));
}

TEST_F(NameServiceTest, EachPollReadsTheConnectionStringAnew) {
  ASSERT_EQ(admin_->Create(transfer_ + "/a", NameNodePayload("10.2.0.1", 9001)), 0);
  Configure("");
  Start(std::chrono::seconds(7));
  // With an empty connection string the fetch fails, but the timer must be set all the same.
  EXPECT_NE(Address(*names_, "transferns"), "10.2.0.1:9001");

  Configure(connect_);
  EXPECT_EQ(UntilNextPass(), std::chrono::seconds(7));
  NextPass();  // the first poll, against the new connection string
  EXPECT_EQ(Address(*names_, "transferns"), "10.2.0.1:9001");
  EXPECT_EQ(UntilNextPass(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace agent::ns
