// The session pool against a three-server ensemble: a session whose server
// dies moves to another server of its list and stays the pool's one; a lost
// quorum leaves no session, thread or descriptor behind once the ensemble is
// back, however often the pool was asked for a session meanwhile.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/log_reader.h"
#include "support/zk_ensemble.h"
#include "support/zk_server.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent::zookeeper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::WaitUntil;

size_t Entries(const char* dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// The index of the server that holds the session `sid`, -1 when none does.
int ServerOf(const testing::ZkEnsemble& zk, int64_t sid) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "sid=0x%llx,", static_cast<unsigned long long>(sid));
  for (int i = 0; i < zk.size(); ++i) {
    if (zk.Running(i) && testing::ZkFourLetterWord(zk.Address(i), "cons", seconds(2)).find(hex) != std::string::npos) {
      return i;
    }
  }
  return -1;
}

TEST(ZkConnPoolEnsembleTest, ASessionOutlivesItsServerAndALostQuorumWithoutLeaking) {
  testing::LogToTempDir();
  testing::ZkEnsemble zk(3);
  std::string error;
  ASSERT_TRUE(zk.Start(&error)) << error;
  const std::string hosts = zk.ConnectString();
  const std::string node = "/pool-ensemble/node";
  ASSERT_TRUE(testing::CreateNodeWhenServed(hosts, node, "v1", seconds(30)));

  // Attempts made while nothing serves give up after three pauses.
  auto pool = ZkConnPool::Create(PoolOptions{.connectingEvents = 3, .connectingPause = milliseconds(200)});
  auto first = pool->GetZkInstance(hosts);
  ASSERT_TRUE(first.ok()) << first.error().message;
  std::shared_ptr<ZkConn> conn = first.value();
  ASSERT_EQ(conn->GetNode(node).value(), "v1");
  const int64_t sid = conn->SessionId();
  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");

  // Its server dies: the library moves the session to another one.
  const int holder = ServerOf(zk, sid);
  ASSERT_GE(holder, 0);
  zk.Kill(holder);
  ASSERT_TRUE(WaitUntil([&] { return ServerOf(zk, sid) >= 0 && conn->GetNode(node).ok(); }, seconds(60)));
  auto again = pool->GetZkInstance(hosts);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), conn) << "the moved session is still the pool's";
  EXPECT_EQ(again.value()->SessionId(), sid);
  zk.Launch(holder);
  ASSERT_TRUE(zk.WaitServing(seconds(120))) << zk.Output();

  // Two of three stopped for longer than the session time-out. Whatever the
  // pool answers meanwhile (the pooled session, or a new attempt that fails),
  // nothing it opened may stay once the ensemble is back.
  const int down1 = ServerOf(zk, sid) >= 0 ? ServerOf(zk, sid) : 0;
  const int down2 = (down1 + 1) % zk.size();
  zk.Stop(down1);
  zk.Stop(down2);
  for (int ask = 0; ask < 3; ++ask) {
    (void)pool->GetZkInstance(hosts);
    std::this_thread::sleep_for(seconds(1));
  }
  zk.Launch(down1);
  zk.Launch(down2);
  ASSERT_TRUE(zk.WaitServing(seconds(120))) << zk.Output();
  std::shared_ptr<ZkConn> after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto got = pool->GetZkInstance(hosts);
        if (!got.ok()) return false;
        after = got.value();
        return after->GetNode(node).ok();
      },
      seconds(60)));
  conn.reset();
  first = Error{""};
  again = Error{""};
  // One session with the pool's time-out is left on the ensemble, and the
  // library threads and descriptors of every other session are gone.
  EXPECT_TRUE(WaitUntil([&] { return zk.Sessions(3000).size() == 1; }, seconds(30)))
      << "sessions: " << zk.Sessions(3000).size();
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") <= threads; }, seconds(10)))
      << "threads before " << threads << ", now " << Entries("/proc/self/task");
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/fd") <= fds + 1; }, seconds(10)))
      << "descriptors before " << fds << ", now " << Entries("/proc/self/fd");
}

}  // namespace
}  // namespace agent::zookeeper
