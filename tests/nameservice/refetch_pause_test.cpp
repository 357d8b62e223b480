// The pause between a watch event and the refetch it starts, which spreads a
// fleet's re-reads of a changed service node over a bounded time.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "nameservice/name_container.h"
#include "support/log_reader.h"
#include "test_support.h"

namespace agent::nameservice {
namespace {

using std::chrono::milliseconds;
using testing::NameNodePayload;
using testing::WaitUntil;
using testing::ZkAdmin;

TEST(RefetchPauseTest, DelaysStayWithinTheBoundAndCoverIt) {
  constexpr milliseconds kBound{1000};
  milliseconds least = kBound;
  milliseconds most{0};
  for (int draw = 0; draw < 2000; ++draw) {
    const milliseconds delay = RefetchDelay(kBound);
    ASSERT_GE(delay.count(), 0);
    ASSERT_LE(delay, kBound);
    least = std::min(least, delay);
    most = std::max(most, delay);
  }
  // Uniform draws: 2000 of them all missing the outer tenth at one end has
  // a chance of 0.9^2000.
  EXPECT_LT(least, kBound / 10);
  EXPECT_GT(most, kBound * 9 / 10);
  EXPECT_EQ(RefetchDelay(milliseconds(0)), milliseconds(0));
  EXPECT_LE(kRefetchSpread, std::chrono::seconds(5)) << "a registration must still be found within seconds";
}

// A pause the test releases; it outlives the test if a watch task still
// holds it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mu);
    return entered;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RefetchPauseTest, AWatchEventRefetchesOnlyAfterThePause) {
  const std::string connect = testing::SharedZkConnectString();
  ASSERT_FALSE(connect.empty());
  ZkAdmin admin(connect);
  const std::string root = testing::UniqueZkPath("/refetch-pause");
  const std::string service = root + "/transfer";
  ASSERT_EQ(admin.Create(service + "/a", NameNodePayload("10.0.0.1", 7000)), 0);
  auto gate = std::make_shared<Gate>();
  auto container = NameContainer::Create(zookeeper::ZkConnPool::Create(), [gate] { gate->Pass(); });
  auto count = [&] {
    auto batch = container->GetNameBatch("transferns");
    return batch.ok() ? batch.value().size() : 0;
  };
  testing::LogReader logs;
  ASSERT_TRUE(container->FetchZkName(connect, "transferns", service).ok());
  ASSERT_EQ(count(), 1u);

  ASSERT_EQ(admin.Create(service + "/b", NameNodePayload("10.0.0.2", 7000)), 0);
  ASSERT_TRUE(WaitUntil([&] { return gate->Entered() == 1; })) << "the event never reached the pause";
  EXPECT_EQ(count(), 1u) << "refetched before the pause ended";
  EXPECT_EQ(logs.Count("cat watcher"), 0) << "the event's line comes when the refetch starts";

  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return count() == 2; }));
  EXPECT_EQ(logs.Count("cat watcher {Type:EventNodeChildrenChanged"), 1) << logs.Text();
  container.reset();
  admin.DeleteTree(root);
}

}  // namespace
}  // namespace agent::nameservice
