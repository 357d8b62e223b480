/*
 * Translates the ZooKeeper C library's state and event numbers into the program's own enums and
 * gives those enums their printed names. Both translations end in a catch-all value, so a number
 * the library reports that has no match here still gives a defined result. A watch event builds
 * its text from the same name functions.
 */
#include "zookeeper/session_state.h"

#include <zookeeper/zookeeper.h>

namespace agent::zookeeper {

std::string StateName(SessionState state) {
  switch (state) {
    case SessionState::kUnknown:
      return "StateUnknown";
    case SessionState::kDisconnected:
      return "StateDisconnected";
    case SessionState::kConnecting:
      return "StateConnecting";
    case SessionState::kAuthFailed:
      return "StateAuthFailed";
    case SessionState::kConnectedReadOnly:
      return "StateConnectedReadOnly";
    case SessionState::kSaslAuthenticated:
      return "StateSaslAuthenticated";
    case SessionState::kExpired:
      return "StateExpired";
    case SessionState::kConnected:
      return "StateConnected";
    case SessionState::kHasSession:
      return "StateHasSession";
  }
  // Reached by an integer cast to the enum that equals none of its values.
  return "unknown state";
}

SessionState FromClientState(int clientState) {
  // The library's constants are variables, hence no switch.
  if (clientState == 0 || clientState == ZOO_NOTCONNECTED_STATE) return SessionState::kDisconnected;
  if (clientState == ZOO_CONNECTING_STATE) return SessionState::kConnecting;
  // The socket is up but the handshake is not finished, so this must not be taken for a usable
  // session.
  if (clientState == ZOO_ASSOCIATING_STATE) return SessionState::kConnected;
  // The library calls a handle connected only once its session is established, hence the different
  // name here.
  if (clientState == ZOO_CONNECTED_STATE) return SessionState::kHasSession;
  if (clientState == ZOO_READONLY_STATE) return SessionState::kConnectedReadOnly;
  if (clientState == ZOO_EXPIRED_SESSION_STATE) return SessionState::kExpired;
  if (clientState == ZOO_AUTH_FAILED_STATE) return SessionState::kAuthFailed;
  // kSaslAuthenticated has no counterpart above, so this translation does not produce it.
  return SessionState::kUnknown;
}

std::string EventTypeName(EventType type) {
  switch (type) {
    case EventType::kNodeCreated:
      return "EventNodeCreated";
    case EventType::kNodeDeleted:
      return "EventNodeDeleted";
    case EventType::kNodeDataChanged:
      return "EventNodeDataChanged";
    case EventType::kNodeChildrenChanged:
      return "EventNodeChildrenChanged";
    case EventType::kSession:
      return "EventSession";
    case EventType::kNotWatching:
      return "EventNotWatching";
  }
  return "Unknown";
}

EventType FromClientEvent(int clientEvent) {
  if (clientEvent == ZOO_CREATED_EVENT) return EventType::kNodeCreated;
  if (clientEvent == ZOO_DELETED_EVENT) return EventType::kNodeDeleted;
  if (clientEvent == ZOO_CHANGED_EVENT) return EventType::kNodeDataChanged;
  if (clientEvent == ZOO_CHILD_EVENT) return EventType::kNodeChildrenChanged;
  if (clientEvent == ZOO_SESSION_EVENT) return EventType::kSession;
  // Covers the library's own not-watching event as well as numbers without a match.
  return EventType::kNotWatching;
}

std::string WatchEvent::ToString() const {
  // An empty path or error keeps its label, so the text has the same four fields for every event.
  return "{Type:" + EventTypeName(type) + " State:" + StateName(state) + " Path:" + path + " Err:" + err + "}";
}

}  // namespace agent::zookeeper
