// The routes that change the agent or expose its memory answer only callers
// on this host.

#include "http/loopback_gate.h"

#include <gtest/gtest.h>

#include <optional>

#include "api_fixture.h"

namespace agent::http {
namespace {

using testing::ApiParts;
using testing::NonLoopbackAddress;
using testing::ServedRoutes;

TEST(LoopbackGate, OnlyLoopbackAddressesPass) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.255.3.4", true}, Case{"::1", true}, Case{"::ffff:127.0.0.1", true},
        Case{"::ffff:127.9.9.9", true}, Case{"10.0.0.1", false}, Case{"128.0.0.1", false},
        Case{"126.255.255.255", false}, Case{"::ffff:10.0.0.1", false}, Case{"::2", false}, Case{"fe80::1", false},
        Case{"0.0.0.0", false}, Case{"", false}, Case{"localhost", false}, Case{"127.0.0.1.5", false},
        Case{"127.0.0.1 ", false}, Case{"::1%lo", false}}) {
    EXPECT_EQ(IsLoopbackPeer(c.addr), c.loopback) << "\"" << c.addr << "\"";
  }
}

const char* const kGuarded[] = {"/debug/transfer?addr=evil",
                                "/debug/zk?addr=evil",
                                "/api/reload",
                                "/debug/pprof/",
                                "/debug/pprof/cmdline",
                                "/debug/pprof/goroutine",
                                "/debug/pprof/heap",
                                "/debug/pprof/block",
                                "/debug/pprof/profile?seconds=1",
                                "/status",
                                "/status/data"};

TEST(LoopbackGate, GuardedRoutesAre403ForACallerFromTheNetworkAndTheOthersAnswer) {
  // The server is bound to this outside address so that the client's connection does not come from
  // loopback; without one the refusal cannot be provoked.
  std::optional<std::string> addr = NonLoopbackAddress();
  if (!addr) {
    GTEST_SKIP() << "this machine has no address outside the loopback range";
  }
  config::GlobalConfig record;
  record.zk = "zk-kept";
  ApiParts parts(record);
  ServedRoutes served(parts.Deps(), *addr);
  ASSERT_GT(served.port(), 0);
  httplib::Client client = served.Client();
  for (const char* path : kGuarded) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
  // A 403 alone would not show that the handler never ran; the debug/zk request with addr=evil
  // must also leave the configured value untouched.
  EXPECT_EQ(parts.config.Get()->zk, "zk-kept");
  // The same client on an open route gets 200, so the refusals above come from the gate and not
  // from a server that turns everybody away.
  auto open = client.Get("/api/version");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
}

TEST(LoopbackGate, GuardedRoutesAnswerACallerOnLoopback) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  httplib::Client client = served.Client();
  // The heap and block profiles are left out because they answer 501 even to a permitted caller.
  for (const char* path : {"/debug/zk?addr=x", "/debug/pprof/", "/debug/pprof/cmdline", "/status", "/status/data"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
}

}  // namespace
}  // namespace agent::http
