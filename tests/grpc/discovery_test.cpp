#include "grpc/discovery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nameservice/name_container.h"
#include "nameservice/nameservice.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent::grpc {
namespace {

std::shared_ptr<const ::nameservice::NameNodeContent> Record(const std::string& ip, uint32_t port) {
  auto record = std::make_shared<::nameservice::NameNodeContent>();
  record->set_ip(ip);
  record->set_port(port);
  return record;
}

// The lookups bound to a name container as the agent binds them: an IPv6
// instance must come out as an address a client reads back as that host and
// port, not as "::1:4000", another IPv6 address without a port.
TEST(Discovery, AddressesOfTheNameContainerWithIPv6InBrackets) {
  auto names = nameservice::NameContainer::Create(zookeeper::ZkConnPool::Create());
  const Discovery discovery{
      .getInstance = [&](const std::string& name) { return nameservice::GetInstance(*names, name); },
      .getAllInstance = [&](const std::string& name) { return nameservice::GetAllInstance(*names, name); },
  };
  names->SetNameBatch("v6", {"/t/a"}, {Record("::1", 4000)});
  names->SetNameBatch("mixed", {"/m/a", "/m/b"}, {Record("10.0.0.1", 7000), Record("fd00::2", 7001)});

  EXPECT_EQ(GetOneServiceAddr(discovery, "v6"), "[::1]:4000");
  Result<std::set<std::string>> all = GetAllServiceAddr(discovery, "mixed");
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all.value(), (std::set<std::string>{"10.0.0.1:7000", "[fd00::2]:7001"}));
}

}  // namespace
}  // namespace agent::grpc
