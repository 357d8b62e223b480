#pragma once

// Session states and watch events in the numbering and naming the pool's
// decisions and messages use. The ZooKeeper C library numbers its states
// differently (and its constants are only known at link time), so everything
// it reports is translated here first.

#include <cstdint>
#include <string>

namespace agent::zookeeper {

enum class SessionState : int32_t {
  kUnknown = -1,
  kDisconnected = 0,
  kConnecting = 1,
  kAuthFailed = 4,
  kConnectedReadOnly = 5,
  kSaslAuthenticated = 6,
  kExpired = -112,
  kConnected = 100,
  kHasSession = 101,
};

// "StateConnecting", "StateHasSession", ...; "unknown state" for a value
// outside the table.
std::string StateName(SessionState state);

// The library's state of a handle, translated:
//   between two connection attempts (0) or not started yet -> kDisconnected
//   connecting a socket                                      -> kConnecting
//   socket connected, session handshake under way            -> kConnected
//   session established                                      -> kHasSession
//   read-only session                                        -> kConnectedReadOnly
//   session expired / authentication failed                  -> kExpired / kAuthFailed
//   anything else                                            -> kUnknown
SessionState FromClientState(int clientState);

enum class EventType : int32_t {
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
  kSession = -1,
  kNotWatching = -2,
};

// "EventNodeChildrenChanged", ...; "Unknown" outside the table.
std::string EventTypeName(EventType type);

// The library's event type, translated (same meaning, names above).
EventType FromClientEvent(int clientEvent);

// One event of a watch.
struct WatchEvent {
  EventType type = EventType::kNotWatching;
  SessionState state = SessionState::kUnknown;
  std::string path;
  // Why the watch ended without a change, when it did.
  std::string err;

  // "{Type:EventNodeChildrenChanged State:StateHasSession Path:/a Err:}"
  std::string ToString() const;
};

}  // namespace agent::zookeeper
