/*
 * Checks the helpers that turn connection strings into server lists and the client library's
 * numbers into the agent's own states, events and names. Both tables pair one input with its
 * expected results, so a new case is one more row.
 */
#include "zookeeper/server_list.h"

#include <gtest/gtest.h>

#include "zookeeper/session_state.h"

namespace agent::zookeeper {
namespace {

TEST(ServerListTest, SplitsAtEveryCommaAndGivesBareHostsPort2181) {
  struct Case {
    std::string connstr;
    std::vector<std::string> servers;
    std::string shown;
  };
  const Case cases[] = {
      {"10.0.0.1:2182", {"10.0.0.1:2182"}, "[10.0.0.1:2182]"},
      {"zk1", {"zk1:2181"}, "[zk1:2181]"},
      {"zk1:1,zk2,zk3:3", {"zk1:1", "zk2:2181", "zk3:3"}, "[zk1:1 zk2:2181 zk3:3]"},
      // No trimming: a blank stays part of the host.
      {"zk1, zk2", {"zk1:2181", " zk2:2181"}, "[zk1:2181  zk2:2181]"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, as all rows share the checks below.
    SCOPED_TRACE(c.connstr);
    auto servers = SplitServers(c.connstr);
    EXPECT_EQ(servers, c.servers);
    // Formats the split result, so the last row shows two blanks: one separates the servers, one
    // belongs to " zk2:2181".
    EXPECT_EQ(FormatServers(servers), c.shown);
  }
}

// The library's own numbering must never leak into decisions or messages.
TEST(SessionStateTest, TranslatesTheLibraryStates) {
  struct Case {
    int client;
    SessionState state;
    std::string name;
  };
  // 0 and 999 fall together as disconnected, and 42 shows that an unlisted number becomes
  // kUnknown.
  const Case cases[] = {
      {0, SessionState::kDisconnected, "StateDisconnected"},
      {999, SessionState::kDisconnected, "StateDisconnected"},
      {1, SessionState::kConnecting, "StateConnecting"},
      {2, SessionState::kConnected, "StateConnected"},
      {3, SessionState::kHasSession, "StateHasSession"},
      {5, SessionState::kConnectedReadOnly, "StateConnectedReadOnly"},
      {-112, SessionState::kExpired, "StateExpired"},
      {-113, SessionState::kAuthFailed, "StateAuthFailed"},
      {42, SessionState::kUnknown, "StateUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(FromClientState(c.client), c.state);
    EXPECT_EQ(StateName(FromClientState(c.client)), c.name);
  }
  // A number outside the enum prints differently from kUnknown, whose name is "StateUnknown".
  EXPECT_EQ(StateName(static_cast<SessionState>(7)), "unknown state");
  EXPECT_EQ(static_cast<int>(SessionState::kHasSession), 101);
  EXPECT_EQ(static_cast<int>(SessionState::kConnected), 100);
}

TEST(SessionStateTest, EventsPrintWithTheirNames) {
  // 4 and 3 are library numbers; the empty error still prints its "Err:" label.
  WatchEvent event{FromClientEvent(4), FromClientState(3), "/svc", ""};
  EXPECT_EQ(event.ToString(), "{Type:EventNodeChildrenChanged State:StateHasSession Path:/svc Err:}");
  EXPECT_EQ(FromClientEvent(2), EventType::kNodeDeleted);
  EXPECT_EQ(FromClientEvent(-1), EventType::kSession);
}

}  // namespace
}  // namespace agent::zookeeper
