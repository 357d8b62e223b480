/*
 * Takes connections out of a pool, gives them back and expires them against in-process servers,
 * then checks the hash ring alone and through heartbeat checkouts. GetConnNums is the main probe:
 * it gives the idle connections per address, so a connection in use lowers the count and an
 * address can stay listed with 0. A plain checkout accepts an idle connection to whatever server
 * it leads to, while a heartbeat checkout keeps to the server the ring picks. Tests that need a
 * broken connection make a call to a dead port first, since dialling alone does not fail.
 */
#include "grpc/grpc_cache.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <algorithm>
#include <ctime>
#include <map>

#include "fake_server.h"
#include "grpc/hash_ring.h"
#include "grpc/rpc.h"
#include "grpc/wire.h"
#include "grpc_test_env.h"
#include "support/fake_clock.h"
#include "support/held_port.h"
#include "support/log_reader.h"

namespace agent::grpc {
namespace {

using testing::FakeClock;
using testing::FakeDiscovery;
using testing::FakeServer;
using testing::LogReader;

// A loopback address nobody listens on while the test runs.
class DeadAddress {
 public:
  std::string addr() const { return "127.0.0.1:" + std::to_string(held_.port()); }

 private:
  testing::HeldPort held_;
};

// A call on a channel to a dead port fails its connect, which leaves the
// channel broken.
bool failConnect(const ChannelPtr& channel) {
  std::string answer;
  // The connect fails before a server could read the request, so its content does not matter. The
  // deadline is generous so that the refusal, not a timeout, ends the call.
  const RpcStatus st = channel->Call(kTransferUpdate, std::string(kPrefixSize, '\0'), answer,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(30), -1);
  // Both conditions are needed: the callers go on to test how the pool treats a broken channel,
  // and the status alone would not prove that it is one.
  return st.code == Code::kUnavailable && IsBroken(channel);
}

// Each test creates its pool as a local variable, so the pool is destroyed before the
// configuration and name service it was built from.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetConfig(config_, "10.1.2.3", "", "tok"); }

  LogReader logs_;
  config::Source config_;
  FakeDiscovery discovery_;
};

TEST_F(PoolTest, EmptyPoolDialsTheNamedServerAndKeepsItAfterUse) {
  FakeServer b;
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout co = pool.GetOneConn(b.addr());
  ASSERT_TRUE(co.status.ok());
  EXPECT_TRUE(co.isNewCreated);
  // A newly dialled connection leaves Checkout::addr empty; the address is found on the connection
  // itself.
  EXPECT_EQ(co.addr, "");
  EXPECT_EQ(co.conn->addr, b.addr());
  // Dialling creates the entry at once, with 0 because the one connection is checked out.
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{b.addr(), 0}}));
  EXPECT_TRUE(pool.GetConnInfo().empty());

  co.conn->Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{b.addr(), 1}}));
}

TEST_F(PoolTest, IdleConnectionToAnyServerIsTakenBeforeDialling) {
  FakeServer a;
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout first = pool.GetOneConn(a.addr());
  ASSERT_TRUE(first.status.ok());
  first.conn->Close();

  // If the pool dialled b instead of reusing the idle connection, the new connection would show up
  // as isNewCreated and as an entry for b.
  const DeadAddress deadB;
  const std::string b = deadB.addr();
  Checkout second = pool.GetOneConn(b);
  ASSERT_TRUE(second.status.ok());
  EXPECT_FALSE(second.isNewCreated);
  // The caller asked for b but holds a connection to a, so the address to report is the one in the
  // checkout, not the one requested.
  EXPECT_EQ(second.addr, a.addr());
  EXPECT_EQ(second.conn, first.conn);
  EXPECT_FALSE(pool.GetConnNums().contains(b));  // nothing dialled towards b
  EXPECT_EQ(pool.GetConnNums().at(a.addr()), 0);
}

TEST_F(PoolTest, ConcurrentCheckoutsEachDialAndAllComeBack) {
  FakeServer a;
  GrpcCache pool(config_, discovery_.Lookups());
  // Both are taken before either is given back, so the second finds nothing idle and has to dial.
  Checkout c1 = pool.GetOneConn(a.addr());
  Checkout c2 = pool.GetOneConn(a.addr());
  ASSERT_TRUE(c1.status.ok() && c2.status.ok());
  EXPECT_TRUE(c1.isNewCreated && c2.isNewCreated);
  EXPECT_NE(c1.conn, c2.conn);
  c1.conn->Close();
  c2.conn->Close();
  EXPECT_EQ(pool.GetConnNums().at(a.addr()), 2);
}

TEST_F(PoolTest, AddressThatNamesNoServerFailsTheCheckout) {
  GrpcCache pool(config_, discovery_.Lookups());
  // The cases cover an empty text, a missing port, an empty port, a port above 65535, letters
  // after the digits and a missing host.
  for (const std::string bad : {"", "no-port", "host:", "host:99999", "host:12ab", ":80"}) {
    Checkout co = pool.GetOneConn(bad);
    EXPECT_FALSE(co.status.ok()) << bad;
    EXPECT_EQ(co.conn, nullptr) << bad;
  }
  // A refused address leaves no entry behind, not even one with 0.
  EXPECT_TRUE(pool.GetConnNums().empty());
  EXPECT_NE(logs_.Text().find("[grpc][GetOneConn] new grpc connection error:invalid address \"no-port\""),
            std::string::npos);
}

TEST_F(PoolTest, BrokenPooledConnectionIsClosedAtCheckoutAndReplaced) {
  const DeadAddress held;
  const std::string dead = held.addr();
  FakeServer b;
  GrpcCache pool(config_, discovery_.Lookups());
  // Checkout succeeds although nobody listens, because the connection is first attempted by a
  // call. The failed call that follows is what breaks the channel.
  Checkout broken = pool.GetOneConn(dead);
  ASSERT_TRUE(broken.status.ok());
  ASSERT_TRUE(failConnect(broken.conn->C));
  // RestoreConn puts the broken connection into the pool as it is. Close would drop it, as the
  // next test shows, and leave nothing for the checkout to find.
  pool.RestoreConn(broken.conn, dead);
  ASSERT_EQ(pool.GetConnNums().at(dead), 1);

  Checkout co = pool.GetOneConn(b.addr());
  ASSERT_TRUE(co.status.ok());
  EXPECT_TRUE(co.isNewCreated);
  EXPECT_EQ(co.conn->addr, b.addr());
  EXPECT_EQ(broken.conn->C, nullptr);  // closed
  // The broken connection is gone, but the entry for its address remains with 0.
  EXPECT_EQ(pool.GetConnNums().at(dead), 0);
  EXPECT_NE(logs_.Text().find("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + dead),
            std::string::npos);
}

TEST_F(PoolTest, BrokenConnectionIsClosedInsteadOfGivenBack) {
  const DeadAddress held;
  const std::string dead = held.addr();
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout co = pool.GetOneConn(dead);
  ASSERT_TRUE(co.status.ok());
  ASSERT_TRUE(failConnect(co.conn->C));
  co.conn->Close();
  EXPECT_EQ(pool.GetConnNums().at(dead), 0);
  EXPECT_EQ(co.conn->C, nullptr);
}

TEST_F(PoolTest, ExpiryDropsServersThatLeftTheNameServiceAndClosesTheirConnections) {
  FakeServer a;
  FakeServer b;
  discovery_.Set("transferns", {a.addr(), b.addr()});
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout toA = pool.GetOneConn(a.addr());
  Checkout toB = pool.GetOneConn(b.addr());
  // Nothing has been given back yet, so this is a third connection and a second one to b. It stays
  // out while b is expired.
  Checkout inUse = pool.GetOneConn(b.addr());
  ASSERT_TRUE(toA.isNewCreated && toB.isNewCreated && inUse.isNewCreated);
  toA.conn->Close();
  toB.conn->Close();

  // With both servers still listed, the pass must change nothing.
  pool.ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}, {b.addr(), 1}}));

  discovery_.Set("transferns", {a.addr()});
  pool.ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}}));
  EXPECT_EQ(toB.conn->C, nullptr);
  EXPECT_NE(logs_.Text().find("[grpc][ClearExpireConns] expire transfer nodes: [" + b.addr() + "]"), std::string::npos);

  // The connection to b that was in use finds no entry when given back.
  inUse.conn->Close();
  // Giving back must not bring the expired entry for b back to life, so the connection is closed
  // instead.
  EXPECT_EQ(inUse.conn->C, nullptr);
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}}));
}

TEST_F(PoolTest, ExpiryKeepsThePoolWhenTheNameServiceFails) {
  FakeServer a;
  GrpcCache pool(config_, discovery_.Lookups());
  pool.GetOneConn(a.addr()).conn->Close();
  // A failed lookup is not an empty list: treating it as one would expire every server in the
  // pool.
  discovery_.SetFailing(true);
  pool.ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool.GetConnNums().at(a.addr()), 1);
  EXPECT_NE(logs_.Text().find("[ClearExpireConns] get all transfer addrs failed: zk: connection closed"),
            std::string::npos);
}

TEST_F(PoolTest, ConnInfoShowsTheLocalTimeOfTheLastGiveBack) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month 3 is April.
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 3;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  // A negative value makes mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // The clock starts an hour early, at 05:07:08, and is moved on between checkout and give-back.
  // The expected 06:07:08 can then come only from the give-back.
  FakeClock clock(std::chrono::system_clock::from_time_t(std::mktime(&tm)) - std::chrono::hours(1));
  FakeServer a;
  GrpcCache pool(config_, discovery_.Lookups(), clock);
  Checkout co = pool.GetOneConn(a.addr());
  // Adds an entry without a connection. It appears in GetConnNums with 0 but is left out of
  // GetConnInfo.
  pool.mallocGrpcCache("10.0.0.9:80");
  clock.Advance(std::chrono::hours(1));
  co.conn->Close();
  EXPECT_EQ(pool.GetConnInfo(), (std::map<std::string, std::vector<std::string>>{{a.addr(), {"2023-04-05 06:07:08"}}}));
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}, {"10.0.0.9:80", 0}}));
}

// The hash ring, checked against a plain reading of its definition.
std::string ringReference(const std::vector<std::string>& members, const std::string& key) {
  auto crc = [](const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  std::map<uint32_t, std::string> points;
  for (const auto& m : members) {
    for (int i = 0; i < 20; ++i) {
      auto [it, inserted] = points.emplace(crc(std::to_string(i) + m), m);
      // When two members share a point the smaller address takes it, so the order of the members
      // has no influence.
      if (!inserted && m < it->second) {
        it->second = m;
      }
    }
  }
  // The owner is at the first point strictly above the key, and a key beyond the last point wraps
  // round to the first. The members must not be empty, or begin() would have nothing to read.
  auto it = points.upper_bound(crc(key));
  return it == points.end() ? points.begin()->second : it->second;
}

TEST(HashRingTest, Crc32IsTheIeeeChecksum) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(HashRingTest, ChoosesTheOwnerOfTheFirstPointAboveTheKey) {
  const std::vector<std::string> members = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030", "10.0.0.4:6030"};
  const HashRing ring({members.begin(), members.end()});
  for (int i = 0; i < 200; ++i) {
    // For example, i = 137 gives 192.168.13.137.
    const std::string ip = "192.168." + std::to_string(i / 10) + "." + std::to_string(i);
    EXPECT_EQ(ring.Get(ip).value(), ringReference(members, ip)) << ip;
  }
}

TEST(HashRingTest, EmptyRingIsAnError) { EXPECT_FALSE(HashRing({}).Get("10.0.0.1").ok()); }

TEST(HashRingTest, ServerLeavingMovesOnlyItsOwnAgents) {
  const std::set<std::string> all = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"};
  const HashRing full(all);
  for (const auto& gone : all) {
    auto rest = all;
    rest.erase(gone);
    const HashRing smaller(rest);
    for (int i = 0; i < 100; ++i) {
      const std::string ip = "172.16.0." + std::to_string(i);
      const std::string before = full.Get(ip).value();
      // Removing a server removes its points and leaves the others in place, so a key moves only
      // if its own point went. Keys of the departed server are skipped because they have to move.
      if (before != gone) {
        EXPECT_EQ(smaller.Get(ip).value(), before) << ip << " without " << gone;
      }
    }
  }
}

TEST_F(PoolTest, HeartbeatCheckoutIgnoresListingOrderAndOtherServersLeaving) {
  FakeServer s1, s2, s3;
  std::vector<std::string> addrs = {s1.addr(), s2.addr(), s3.addr()};
  // next_permutation stops at the last order, so starting from the sorted one is what makes the
  // loop visit all six.
  std::sort(addrs.begin(), addrs.end());
  std::string chosen;
  do {
    discovery_.Set("heartbeatns", addrs);
    // A new pool for each order keeps an idle connection from an earlier round from deciding the
    // result.
    GrpcCache pool(config_, discovery_.Lookups());
    Checkout co = pool.GetOneHbsConn();
    ASSERT_TRUE(co.status.ok());
    EXPECT_TRUE(co.isNewCreated);
    if (chosen.empty()) {
      chosen = co.addr;
    }
    EXPECT_EQ(co.addr, chosen);
    EXPECT_EQ(co.conn->addr, chosen);
  } while (std::next_permutation(addrs.begin(), addrs.end()));

  for (const auto& other : addrs) {
    if (other == chosen) {
      continue;
    }
    std::vector<std::string> rest;
    std::copy_if(addrs.begin(), addrs.end(), std::back_inserter(rest), [&](auto& a) { return a != other; });
    discovery_.Set("heartbeatns", rest);
    GrpcCache pool(config_, discovery_.Lookups());
    EXPECT_EQ(pool.GetOneHbsConn().addr, chosen);
  }
}

TEST_F(PoolTest, HeartbeatCheckoutReusesOnlyConnectionsToTheChosenServer) {
  FakeServer s1, s2;
  discovery_.Set("heartbeatns", {s1.addr(), s2.addr()});
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout first = pool.GetOneHbsConn();
  ASSERT_TRUE(first.status.ok());
  const std::string other = first.addr == s1.addr() ? s2.addr() : s1.addr();
  // An idle connection to the other server is not a candidate.
  Checkout toOther = pool.GetOneConn(other);
  // Until here both connections were out, so each was dialled. Now one idle connection to each
  // server is in the pool, and the heartbeat checkout has a wrong one it could take.
  toOther.conn->Close();
  first.conn->Close();
  pool.GetOneConn(other).conn->Close();  // puts back whichever it took

  Checkout again = pool.GetOneHbsConn();
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.addr, first.addr);
  EXPECT_EQ(again.conn->addr, first.addr);
}

TEST_F(PoolTest, HeartbeatCheckoutFailsWithoutServers) {
  // No instances were set, so the lookup succeeds with an empty list and the ring has nothing to
  // choose from. The second half makes the lookup itself fail, which logs a different line.
  GrpcCache pool(config_, discovery_.Lookups());
  Checkout none = pool.GetOneHbsConn();
  EXPECT_FALSE(none.status.ok());
  EXPECT_EQ(none.addr, "");
  EXPECT_NE(logs_.Text().find("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: "), std::string::npos);

  discovery_.SetFailing(true);
  Checkout failing = pool.GetOneHbsConn();
  EXPECT_FALSE(failing.status.ok());
  EXPECT_NE(logs_.Text().find("[grpc][GetOneHbsConn] get service addr failed, error:zk: connection closed"),
            std::string::npos);
  EXPECT_TRUE(pool.GetConnNums().empty());
}

}  // namespace
}  // namespace agent::grpc
