/*
 * Tests the store that maps a short name to the instances listed under a ZooKeeper service node,
 * first by filling it directly and then by fetching from a server. The fixture writes nodes
 * through its own admin client, the container reads them with FetchZkListName or FetchZkName, and
 * the tests look at the result through GetName and GetNameBatch and at the log through LogReader.
 * FetchZkName also arms a watch, whose events refetch in the background, so tests that rely on it
 * poll with WaitUntil. A failed fetch must leave the earlier instances in place.
 */
#include "nameservice/name_container.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_reader.h"
#include "test_support.h"

namespace agent::nameservice {
namespace {

using std::chrono::milliseconds;
using testing::LogReader;
using testing::LogToTempDir;
using testing::NameNodePayload;
using testing::WaitUntil;
using testing::ZkAdmin;

std::shared_ptr<const ::nameservice::NameNodeContent> Record(const std::string& ip, uint32_t port) {
  auto record = std::make_shared<::nameservice::NameNodeContent>();
  record->set_ip(ip);
  record->set_port(port);
  return record;
}

// Gives each instance as ip:port in the container's order. A failed lookup comes back as a single
// entry holding the error message, so a comparison with expected addresses fails with the reason
// in view.
std::vector<std::string> Addresses(const NameContainer& container, const std::string& shortName) {
  std::vector<std::string> addresses;
  auto batch = container.GetNameBatch(shortName);
  if (!batch.ok()) return {batch.error().message};
  for (const auto& instance : batch.value()) {
    addresses.push_back(instance.ip() + ":" + std::to_string(instance.port()));
  }
  return addresses;
}

std::string ErrorOf(const Result<std::pair<std::string, int64_t>>& result) {
  return result.ok() ? "" : result.error().message;
}

TEST(NameContainerTest, StoreOperationsAndLookups) {
  LogToTempDir();
  auto container = NameContainer::Create(zookeeper::ZkConnPool::Create());
  for (const std::string shortName : {"never-fetched", ""}) {
    EXPECT_EQ(ErrorOf(container->GetName(shortName)), "shortname to zk node empty");
    EXPECT_EQ(container->GetNameBatch(shortName).error().message, "shortname to zk node empty");
  }

  container->SetName("svc", "/svc/a", Record("10.0.0.1", 1));
  container->SetName("svc", "/svc/a", Record("10.0.0.1", 1));  // no duplicate check
  EXPECT_EQ(Addresses(*container, "svc"), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.1:1"}));

  // Clearing empties the list but keeps the short name, so the error changes from the one for an
  // unknown name to the one for a known name without instances.
  container->ClearNameValues("svc");
  EXPECT_EQ(ErrorOf(container->GetName("svc")), "shortname length to zk node empty");
  EXPECT_EQ(container->GetNameBatch("svc").error().message, "shortname length to zk node empty");

  // A null record reads as empty values.
  container->SetNameBatch("svc", {"/svc/b"}, {nullptr});
  EXPECT_EQ(container->GetName("svc").value(), (std::pair<std::string, int64_t>("", 0)));
  EXPECT_EQ(Addresses(*container, "svc"), std::vector<std::string>{":0"});

  container->SetName("blank", "", Record("10.0.0.9", 9));
  EXPECT_EQ(ErrorOf(container->GetName("blank")), "no full name");
}

TEST(NameContainerTest, RandomPickReachesEveryInstance) {
  auto container = NameContainer::Create(zookeeper::ZkConnPool::Create());
  container->SetNameBatch("one", {"/one/a"}, {Record("10.0.0.1", 1)});
  container->SetNameBatch("three", {"/t/a", "/t/b", "/t/c"},
                          {Record("10.0.0.1", 1), Record("10.0.0.2", 2), Record("10.0.0.3", 3)});
  std::set<int64_t> seen;
  // With three equally likely picks, 300 draws miss a given instance with a chance of (2/3)^300,
  // so a failure here points to the choice and not to bad luck.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(container->GetName("one").value().second, 1);
    seen.insert(container->GetName("three").value().second);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{1, 2, 3}));
}

// Fetches against a real ZooKeeper server, seeded behind the container's back.
class NameContainerZkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect_ = testing::SharedZkConnectString();
    ASSERT_FALSE(connect_.empty());
    admin_ = std::make_unique<ZkAdmin>(connect_);
    root_ = testing::UniqueZkPath("/names-test");
    service_ = root_ + "/transfer";
    container_ = NameContainer::Create(zookeeper::ZkConnPool::Create());
  }
  void TearDown() override {
    container_.reset();  // ends the watch chains before their nodes go
    // TearDown also runs when SetUp stopped at its first assertion; admin_ is then still null and
    // root_ empty.
    if (admin_) admin_->DeleteTree(root_);
  }

  // A failed assertion here returns from this helper alone, so the calling test goes on and fails
  // at its own checks. Create is given no parents beforehand: the service node comes into being
  // with its first child.
  void AddInstance(const std::string& child, const std::string& ip, uint32_t port) {
    ASSERT_EQ(admin_->Create(service_ + "/" + child, NameNodePayload(ip, port)), 0);
  }
  std::vector<std::string> Instances() const { return Addresses(*container_, "transferns"); }

  std::string connect_;
  std::unique_ptr<ZkAdmin> admin_;
  std::string root_;
  std::string service_;
  std::shared_ptr<NameContainer> container_;
  LogReader logs_;
};

TEST_F(NameContainerZkTest, UndecodableChildrenAreSkippedAndTheirSiblingsKept) {
  ::nameservice::NameNodeContent noPort;
  // The port stays unset. SerializePartialAsString writes such a record, while protobuf's checked
  // serialisers do not accept a missing required field.
  noPort.set_ip("10.0.0.66");
  AddInstance("a", "10.0.0.1", 7000);
  ASSERT_EQ(admin_->Create(service_ + "/no-port", noPort.SerializePartialAsString()), 0);
  ASSERT_EQ(admin_->Create(service_ + "/garbage", "\xff\xff\xff"), 0);
  ASSERT_EQ(admin_->Create(service_ + "/extra", test::WithReservedAndUnknownFields("10.0.0.2", 7001)), 0);

  ASSERT_TRUE(container_->FetchZkName(connect_, "transferns", service_).ok());
  auto instances = Instances();
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
  EXPECT_NE(logs_.Text().find("parse name node content error " + service_ + "/no-port"), std::string::npos);

  EXPECT_NE(logs_.Text().find("parse name node content error " + service_ + "/garbage"), std::string::npos);

  // Read again, they are left out again without being logged again.
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  instances = Instances();
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
  EXPECT_EQ(logs_.Count("parse name node content error"), 2) << logs_.Text();
}

// Fourteen children that can never be reached beside one good one. Kept as
// instances they made flushes pick them at random, fail and open back-off
// windows; now only the good one is an instance, and each other child is
// logged once however often its service node is read.
TEST_F(NameContainerZkTest, UnreachableChildrenAreLeftOutAndEachLoggedOnce) {
  auto partial = [](const char* ip, uint32_t port) {
    ::nameservice::NameNodeContent record;
    record.set_ip(ip);
    record.set_port(port);
    return record.SerializePartialAsString();
  };
  ::nameservice::NameNodeContent noPort;
  noPort.set_ip("10.0.0.66");
  // The rows mix payloads that fail to decode with records that decode but hold an ip or a port no
  // connection could use.
  const std::vector<std::pair<std::string, std::string>> unreachable = {
      {"empty-ip", partial("", 7000)},
      {"empty-ip-port-0", partial("", 0)},
      {"port-0", NameNodePayload("10.0.0.2", 0)},
      {"port-65536", NameNodePayload("10.0.0.3", 65536)},
      {"port-top", NameNodePayload("10.0.0.4", 4294967295u)},
      {"blank-in-ip", NameNodePayload("bad host", 7000)},
      {"port-in-ip", NameNodePayload("10.0.0.5:7000", 7000)},
      {"octet-256", NameNodePayload("10.0.0.256", 7000)},
      {"open-bracket", NameNodePayload("[::1", 7000)},
      {"leading-hyphen", NameNodePayload("-x.example", 7000)},
      {"no-port", noPort.SerializePartialAsString()},
      {"garbage", "\xff\xff\xff"},
      {"empty", ""},
      {"text", "10.0.0.6:7000"},
  };
  ASSERT_EQ(unreachable.size(), 14u);
  AddInstance("good", "10.0.0.1", 7000);
  for (const auto& [child, payload] : unreachable) {
    ASSERT_EQ(admin_->Create(service_ + "/" + child, payload), 0) << child;
  }

  // The list fetch goes first, so it is the one that logs; the two later reads must find the
  // children already reported, which shows that both fetches share that memory.
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  ASSERT_TRUE(container_->FetchZkName(connect_, "transferns", service_).ok());
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  EXPECT_EQ(Instances(), std::vector<std::string>{"10.0.0.1:7000"});
  // If one bad child had stayed beside the good one, 50 even picks would all miss it with a chance
  // of 1 in 2^50.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(container_->GetName("transferns").value(), (std::pair<std::string, int64_t>("10.0.0.1", 7000)));
  }
  // Logged in the words of the first fetch that met it, once.
  auto logged = [&](const std::string& child) {
    const std::string node = service_ + "/" + child;
    // The two fetches word the line differently, so both forms are counted. The text that closes
    // each form, a comma or a space, keeps the node of "empty" from also matching "empty-ip".
    return logs_.Count("fullNode=" + node + ", err=") + logs_.Count(" " + node + " ");
  };
  for (const auto& [child, payload] : unreachable) {
    EXPECT_EQ(logged(child), 1) << child << "\n" << logs_.Text();
  }
  // Lines of the list fetch carry the FetchZkName tag, so this text is the one to search for even
  // though FetchZkListName met the child first.
  EXPECT_EQ(logs_.Count("[name_container][FetchZkName] unusable name node left out, fullNode=" + service_ +
                        "/port-0, err=port 0 is not from 1 to 65535"),
            1);
  EXPECT_EQ(logs_.Count("[name_container][FetchZkName] parse name node content error, fullNode=" + service_ +
                        "/garbage, err="),
            1);

  // Mended, it is an instance; broken again, it is logged again.
  ASSERT_EQ(admin_->Set(service_ + "/port-0", NameNodePayload("10.0.0.2", 7002)), 0);
  // Setting data raises no child event, so the change is picked up by an explicit fetch.
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  auto instances = Instances();
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7002"}));
  ASSERT_EQ(admin_->Set(service_ + "/port-0", NameNodePayload("10.0.0.2", 0)), 0);
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  EXPECT_EQ(Instances(), std::vector<std::string>{"10.0.0.1:7000"});
  // One line from the first reading and one from the relapse: the good read in between made the
  // container forget the first report.
  EXPECT_EQ(logged("port-0"), 2);
}

TEST_F(NameContainerZkTest, ListingOrderIsKeptAndCopiesStayAsTheyWere) {
  for (int i = 0; i < 5; ++i) AddInstance("n" + std::to_string(i), "10.0.0." + std::to_string(i), 7000 + i);
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());

  // Lists through a pool of its own, to learn the server's order without using the container's
  // connection.
  auto conn = zookeeper::ZkConnPool::Create()->GetZkInstance(connect_).value();
  auto children = conn->ListChildren(service_);
  ASSERT_TRUE(children.ok());
  std::vector<std::string> listed;
  for (const auto& child : children.value()) {
    int i = child[1] - '0';
    listed.push_back("10.0.0." + std::to_string(i) + ":" + std::to_string(7000 + i));
  }
  auto copies = container_->GetNameBatch("transferns").value();
  EXPECT_EQ(Instances(), listed);

  ASSERT_EQ(admin_->Set(service_ + "/n0", NameNodePayload("10.9.9.9", 1)), 0);
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  EXPECT_EQ(copies.size(), 5u);
  for (const auto& copy : copies) EXPECT_NE(copy.ip(), "10.9.9.9");
}

TEST_F(NameContainerZkTest, EmptyServiceNodeLeavesTheShortNameKnownButEmpty) {
  // The node exists without children, so the fetch succeeds and stores an empty list, which gives
  // the error of a known name.
  ASSERT_EQ(admin_->Create(service_), 0);
  ASSERT_TRUE(container_->FetchZkName(connect_, "transferns", service_).ok());
  EXPECT_EQ(ErrorOf(container_->GetName("transferns")), "shortname length to zk node empty");
}

TEST_F(NameContainerZkTest, WatchedNodeFollowsChildrenButNotDataAlone) {
  AddInstance("a", "10.0.0.1", 7000);
  // Arms the watch that the rest of the test depends on; no further fetch is called by hand.
  ASSERT_TRUE(container_->FetchZkName(connect_, "transferns", service_).ok());
  ASSERT_EQ(Instances(), std::vector<std::string>{"10.0.0.1:7000"});

  AddInstance("b", "10.0.0.2", 7000);
  // The event and its refetch run in the background, so the new instance shows up some time after
  // Create returns.
  ASSERT_TRUE(WaitUntil([&] { return Instances().size() == 2; }));
  EXPECT_NE(logs_.Text().find("cat watcher {Type:EventNodeChildrenChanged"), std::string::npos);

  // That this deletion is seen as well shows that the watch is armed again after an event, since a
  // ZooKeeper child watch fires once.
  ASSERT_EQ(admin_->DeleteTree(service_ + "/a"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Instances() == std::vector<std::string>{"10.0.0.2:7000"}; }));

  // A data change alone raises no event: the old address stays until the set
  // of children changes again. The server sends events in order, so once the
  // event of the new child is handled, one of the data change would have
  // been too.
  LogReader events;
  ASSERT_EQ(admin_->Set(service_ + "/b", NameNodePayload("10.0.0.2", 7002)), 0);
  EXPECT_EQ(Instances(), std::vector<std::string>{"10.0.0.2:7000"});
  AddInstance("c", "10.0.0.3", 7000);
  ASSERT_TRUE(WaitUntil([&] { return Instances().size() == 2; }));
  // Read from a new LogReader, so the lines of the two earlier changes do not count. One line
  // stands for the new child; a second would mean that the data change had raised an event.
  EXPECT_EQ(events.Count("cat watcher"), 1) << events.Text();
  EXPECT_EQ(events.Count("cat watcher {Type:EventNodeChildrenChanged"), 1) << events.Text();
  // The refetch for c read b again too, which is how its port became 7002.
  auto instances = Instances();
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<std::string>{"10.0.0.2:7002", "10.0.0.3:7000"}));
}

TEST_F(NameContainerZkTest, FailedListingKeepsTheOldInstances) {
  AddInstance("a", "10.0.0.1", 7000);
  ASSERT_TRUE(container_->FetchZkListName(connect_, "transferns", service_).ok());

  ASSERT_EQ(admin_->DeleteTree(service_), 0);
  EXPECT_FALSE(container_->FetchZkListName(connect_, "transferns", service_).ok());
  EXPECT_FALSE(container_->FetchZkName(connect_, "transferns", service_).ok());
  EXPECT_FALSE(container_->FetchZkListName("", "transferns", service_).ok());
  EXPECT_EQ(Instances(), std::vector<std::string>{"10.0.0.1:7000"});
  std::string logged = logs_.Text();
  EXPECT_NE(logged.find("get children " + service_ + " instance error"), std::string::npos);
  EXPECT_NE(logged.find("[name_container][FetchZkName] get children " + service_ + " instance error="),
            std::string::npos);
}

TEST_F(NameContainerZkTest, WatchChainMovesToTheNewSessionAfterExpiry) {
  auto pool = zookeeper::ZkConnPool::Create();
  // Replaces the fixture's container with one on a pool the test can reach, so that the session
  // holding the watch can be found and expired.
  container_ = NameContainer::Create(pool);
  AddInstance("a", "10.0.0.1", 7000);
  ASSERT_TRUE(container_->FetchZkName(connect_, "transferns", service_).ok());

  auto session = pool->GetZkInstance(connect_).value();
  // Ending the session takes its id and password; the predicate lets the helper wait until the
  // client itself has seen the expiry.
  ASSERT_TRUE(ZkAdmin::ExpireSession(connect_, session->SessionId(), session->SessionPassword(),
                                     [&] { return session->State() == zookeeper::SessionState::kExpired; }));

  // The lost watch made the chain fetch again on a new session; whichever came
  // first, that fetch or the next child, the child after it can only arrive
  // through the watch the chain armed on the new session.
  AddInstance("b", "10.0.0.2", 7000);
  ASSERT_TRUE(WaitUntil([&] { return Instances().size() == 2; }));
  AddInstance("c", "10.0.0.3", 7000);
  EXPECT_TRUE(WaitUntil([&] { return Instances().size() == 3; }));
}

// Slow: a private server that goes away and comes back.
TEST(NameContainerOutageTest, ListingDuringAnOutageKeepsTheOldInstances) {
  LogToTempDir();
  testing::ZkServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string service = "/outage/transfer";
  {
    ZkAdmin admin(server.ConnectString());
    ASSERT_EQ(admin.Create(service + "/a", NameNodePayload("10.0.0.1", 7000)), 0);
  }
  // Small limits, so a fetch against the stopped server gives up soon.
  auto container = NameContainer::Create(zookeeper::ZkConnPool::Create(
      zookeeper::PoolOptions{.connectingEvents = 3, .connectingPause = milliseconds(50)}));
  ASSERT_TRUE(container->FetchZkListName(server.ConnectString(), "transferns", service).ok());

  server.Stop();
  EXPECT_FALSE(container->FetchZkListName(server.ConnectString(), "transferns", service).ok());
  EXPECT_EQ(Addresses(*container, "transferns"), std::vector<std::string>{"10.0.0.1:7000"});

  ASSERT_TRUE(server.Start(&error)) << error;
  {
    ZkAdmin admin(server.ConnectString());
    ASSERT_EQ(admin.Create(service + "/b", NameNodePayload("10.0.0.2", 7000)), 0);
  }
  // The container's connection may still be recovering, so the fetch is repeated until it succeeds
  // and shows both nodes.
  EXPECT_TRUE(WaitUntil([&] {
    return container->FetchZkListName(server.ConnectString(), "transferns", service).ok() &&
           Addresses(*container, "transferns").size() == 2;
  }));
}

}  // namespace
}  // namespace agent::nameservice
