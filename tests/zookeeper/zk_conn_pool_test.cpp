/*
 * Runs the session pool against a shared ZooKeeper server, ports where nothing listens, and a
 * private server that is stopped. The failure tests need no server: they check the error text, the
 * time taken and the thread count, which shows whether a given-up session was closed. The fixture
 * tests prepare nodes through a separate admin client and read them through a pooled session,
 * covering reuse, expiry, reads and watches. The outage test follows one session after its server,
 * and then its pool, is gone.
 */
#include "zookeeper/zk_conn_pool.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_port.h"
#include "support/log_reader.h"
#include "support/zk_server.h"

namespace agent::zookeeper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
// The agent log goes to a temporary directory; set up before counting
// threads, since the log runs threads of its own.
using testing::HeldPort;
using testing::LogToTempDir;
using testing::SharedZkConnectString;
using testing::UniqueZkPath;
using testing::WaitUntil;
using testing::ZkAdmin;

// The library runs threads of its own per session: their number tells whether
// sessions were closed.
size_t ThreadCount() {
  size_t count = 0;
  // The directory has one entry per live thread of this process, the test's own included, so only
  // the difference between two counts means anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Gives each test an admin client on the shared server and a root path of its own, under which it
// creates its nodes; the whole tree is deleted afterwards.
class ZkPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogToTempDir();
    connect_ = SharedZkConnectString();
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // admin_ still being null.
    ASSERT_FALSE(connect_.empty());
    admin_ = std::make_unique<ZkAdmin>(connect_);
    root_ = UniqueZkPath("/pool-test");
  }
  void TearDown() override {
    if (admin_) admin_->DeleteTree(root_);
  }

  std::string connect_;
  std::unique_ptr<ZkAdmin> admin_;
  std::string root_;
};

TEST(ZkPoolFailureTest, EmptyConnectionStringFailsAtOnce) {
  LogToTempDir();
  // One connecting pause would take longer than the whole bound below.
  auto pool = ZkConnPool::Create(PoolOptions{.connectingEvents = 10, .connectingPause = seconds(60)});
  // Counted after the log and the pool exist, so that threads started by either are not taken for
  // a leaked session.
  size_t threads = ThreadCount();
  auto started = steady_clock::now();
  auto conn = pool->GetZkInstance("");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "connection string is empty");
  // The bound equals a single connecting pause, so passing it means the pool never entered the
  // waiting loop.
  EXPECT_LT(steady_clock::now() - started, seconds(60));
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(ZkPoolFailureTest, UnreachableServersFailAtTheTenthConnectingEventAndCloseTheSession) {
  LogToTempDir();
  auto pool = ZkConnPool::Create(PoolOptions{.connectingEvents = 10, .connectingPause = milliseconds(50)});
  // Held, so that nothing can listen there while the pool tries.
  HeldPort closedFirst;
  HeldPort closedSecond;
  std::string first = "127.0.0.1:" + std::to_string(closedFirst.port());
  std::string second = "127.0.0.1:" + std::to_string(closedSecond.port());
  // The baseline comes before the attempt; the count at the end must be back at exactly this
  // number.
  size_t threads = ThreadCount();

  auto started = steady_clock::now();
  auto conn = pool->GetZkInstance(first + "," + second);
  auto took = steady_clock::now() - started;

  ASSERT_FALSE(conn.ok());
  // The servers appear split and joined by a blank, not by the comma of the connection string. The
  // "10s" belongs to the expected text and is not the time waited here, as the pauses are 50 ms.
  EXPECT_EQ(conn.error().message, "connect zk server[\"[" + first + " " + second + "]\"] timeout 10s");
  // Ten connecting events, one per pause.
  EXPECT_GE(took, milliseconds(450));
  // Ten pauses of 50 ms make about 500 ms. The lower bound of 450 ms leaves one pause of slack,
  // while the upper one only catches an attempt that does not end.
  EXPECT_LT(took, seconds(60)) << "never gave up";
  EXPECT_EQ(ThreadCount(), threads) << "the given-up session keeps running";
}

TEST(ZkPoolFailureTest, UnusableServerListFailsBeforeConnecting) {
  LogToTempDir();
  auto pool = ZkConnPool::Create();
  struct Case {
    std::string connstr;
    std::string error;
  };
  // The first row is well formed but its name cannot resolve, since the .invalid domain is
  // reserved for that; the second has a port that is not a number. Each has its own message,
  // distinct from the time-out text.
  const Case cases[] = {
      {"no-such-host.invalid", "no server of the list could be resolved"},
      {"127.0.0.1:port", "invalid server list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstr);
    auto conn = pool->GetZkInstance(c.connstr);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message, c.error);
  }
}

TEST_F(ZkPoolTest, KeepsAConnectedSessionAndReplacesAnExpiredOne) {
  ASSERT_EQ(admin_->Create(root_ + "/svc", "data"), 0);
  auto pool = ZkConnPool::Create();
  auto first = pool->GetZkInstance(connect_);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto again = pool->GetZkInstance(connect_);
  ASSERT_TRUE(again.ok());
  // Compares addresses: the second request must return the very same connection object, not an
  // equal one.
  EXPECT_EQ(first.value().get(), again.value().get());

  // Holding the old connection keeps its object alive after the pool replaces it, so the fresh one
  // cannot get the same address and the comparison below stays meaningful.
  std::shared_ptr<ZkConn> expired = first.value();
  auto watch = expired->GetChildrenWatcher(root_ + "/svc");
  ASSERT_TRUE(watch.ok()) << watch.error().message;
  // The id and password identify this very session to the server. The callback lets the helper see
  // when the connection itself has noticed the expiry, which the steps below rely on.
  ASSERT_TRUE(ZkAdmin::ExpireSession(connect_, expired->SessionId(), expired->SessionPassword(),
                                     [&] { return expired->State() == SessionState::kExpired; }));

  // The watch is gone with its session, and says so.
  auto event = watch.value().events->WaitFor(milliseconds(5000));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNotWatching);
  EXPECT_EQ(event->state, SessionState::kExpired);

  auto fresh = pool->GetZkInstance(connect_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_NE(fresh.value().get(), expired.get());
  // The replacement is pooled in its turn: another request returns it again.
  EXPECT_EQ(pool->GetZkInstance(connect_).value().get(), fresh.value().get());
  EXPECT_EQ(fresh.value()->GetNode(root_ + "/svc").value(), "data");
  // The old object does not come back to life through the pool's new session; a caller has to
  // fetch the fresh one.
  EXPECT_FALSE(expired->GetNode(root_ + "/svc").ok());
}

TEST_F(ZkPoolTest, ReadsNodeDataAndChildren) {
  const std::string big(10000, 'x');  // more than one read buffer
  ASSERT_EQ(admin_->Create(root_ + "/svc", big), 0);
  ASSERT_EQ(admin_->Create(root_ + "/svc/a"), 0);
  ASSERT_EQ(admin_->Create(root_ + "/svc/b", "b-data"), 0);
  auto pool = ZkConnPool::Create();
  auto conn = pool->GetZkInstance(connect_);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ZkConn& zk = *conn.value();

  EXPECT_EQ(zk.GetNode(root_ + "/svc").value(), big);
  // A node without data reads as a successful empty string, unlike a missing node, which is an
  // error.
  EXPECT_EQ(zk.GetNode(root_ + "/svc/a").value(), "");
  EXPECT_EQ(zk.GetNode(root_ + "/svc/b").value(), "b-data");
  auto children = zk.ListChildren(root_ + "/svc");
  ASSERT_TRUE(children.ok());
  // ZooKeeper returns children in no particular order, so they are sorted before the comparison.
  std::sort(children.value().begin(), children.value().end());
  EXPECT_EQ(children.value(), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(zk.GetNode("").error().message, "Invalid Path");
  EXPECT_EQ(zk.ListChildren("").error().message, "Invalid Path");
  EXPECT_FALSE(zk.GetNode(root_ + "/missing").ok());
  EXPECT_FALSE(zk.ListChildren(root_ + "/missing").ok());
  // A children watch needs an existing node; asking for one on a missing node fails instead of
  // waiting for its creation.
  EXPECT_FALSE(zk.GetChildrenWatcher(root_ + "/missing").ok());
}

TEST_F(ZkPoolTest, ChildrenWatchFiresOnceForChildrenNotForData) {
  ASSERT_EQ(admin_->Create(root_ + "/svc/a", "1"), 0);
  ASSERT_EQ(admin_->Create(root_ + "/leaf"), 0);
  auto pool = ZkConnPool::Create();
  auto conn = pool->GetZkInstance(connect_).value();

  auto watch = conn->GetChildrenWatcher(root_ + "/svc");
  ASSERT_TRUE(watch.ok()) << watch.error().message;
  EXPECT_EQ(watch.value().children, std::vector<std::string>{"a"});
  ASSERT_EQ(admin_->Set(root_ + "/svc/a", "2"), 0);
  // Changing a child's data must not fire the watch on its parent. As silence is the expected
  // result, this wait normally lasts its full 300 ms.
  EXPECT_FALSE(watch.value().events->WaitFor(milliseconds(300)).has_value());
  ASSERT_EQ(admin_->Create(root_ + "/svc/b"), 0);
  auto event = watch.value().events->WaitFor(milliseconds(5000));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeChildrenChanged);
  EXPECT_EQ(event->state, SessionState::kHasSession);
  // The event carries the watched parent's path, not that of the new child "b".
  EXPECT_EQ(event->path, root_ + "/svc");

  auto leaf = conn->GetChildrenWatcher(root_ + "/leaf");
  ASSERT_TRUE(leaf.ok());
  // Removing the watched node itself is reported as a deletion, not as a change of its children.
  ASSERT_EQ(admin_->DeleteTree(root_ + "/leaf"), 0);
  event = leaf.value().events->WaitFor(milliseconds(5000));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeDeleted);

  // Closing the session ends a pending watch.
  auto pending = conn->GetChildrenWatcher(root_ + "/svc");
  ASSERT_TRUE(pending.ok());
  // The test and the pool both hold the connection, so both must let go before the session closes.
  // The event source in the watch result outlives it and delivers the final event.
  conn.reset();
  pool.reset();
  event = pending.value().events->WaitFor(milliseconds(1000));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNotWatching);
  EXPECT_EQ(event->err, "session closed");
}

// Slow: a private server that goes away.
TEST(ZkPoolOutageTest, DisconnectedSessionIsReplacedThroughItsPool) {
  LogToTempDir();
  testing::ZkServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string path = "/outage";
  {
    // The block ends the admin client's life before the server is stopped.
    ZkAdmin admin(server.ConnectString());
    ASSERT_EQ(admin.Create(path, "up"), 0);
  }
  // Three short pauses keep each failing attempt to reconnect brief once the server is down.
  auto pool = ZkConnPool::Create(PoolOptions{.connectingEvents = 3, .connectingPause = milliseconds(50)});
  auto conn = pool->GetZkInstance(server.ConnectString()).value();
  ASSERT_EQ(conn->GetNode(path).value(), "up");

  server.Stop();
  // The library notices the loss on its own threads, so the state has to be awaited before the
  // read below.
  ASSERT_TRUE(WaitUntil([&] { return conn->State() == SessionState::kDisconnected; }, milliseconds(5000)));
  // The pool is asked for a fresh session, which cannot connect either.
  EXPECT_FALSE(conn->GetNode(path).ok());

  // A session no pool knows cannot be replaced.
  pool.reset();
  bool invalid = false;
  // The state can change between the wait and the read while the library keeps trying to
  // reconnect, so one read may fail with another message. Up to 50 reads are made until the
  // expected one appears; each of them must fail in any case.
  for (int i = 0; i < 50 && !invalid; ++i) {
    WaitUntil([&] { return conn->State() == SessionState::kDisconnected; }, milliseconds(1000));
    auto read = conn->GetNode(path);
    ASSERT_FALSE(read.ok());
    invalid = read.error().message == "get connstr fail, conn is Invalid";
  }
  EXPECT_TRUE(invalid);
}

}  // namespace
}  // namespace agent::zookeeper
