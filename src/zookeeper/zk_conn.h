#pragma once

// One ZooKeeper client session (`ZkConn`): reads node data and children, and
// arms one-shot children watches. Sessions are shared: whoever uses one holds
// a reference, and the session is closed when the last reference goes, so a
// session replaced in the pool ends as soon as its last user is done.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "zookeeper/session_state.h"
#include "zookeeper/watch_queue.h"

struct _zhandle;

namespace agent::zookeeper {

class ZkConnPool;

// Children of a node, with the queue on which the watch's one event arrives.
struct ChildrenWatch {
  std::vector<std::string> children;
  std::shared_ptr<WatchQueue> events;
};

class ZkConn {
 public:
  // Starts a session with the servers (each host:port); the library connects
  // in the background and announces session events (see NextSessionEvent).
  static Result<std::shared_ptr<ZkConn>> Open(const std::vector<std::string>& servers,
                                              std::chrono::milliseconds sessionTimeout, std::weak_ptr<ZkConnPool> pool);
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  SessionState State() const;

  // The next session event the library announced, waiting at most `limit`.
  // Events beyond a small backlog are dropped, as nobody reads them once the
  // session is up.
  std::optional<SessionState> NextSessionEvent(std::chrono::milliseconds limit);

  // Node data, without a watch. An empty path fails with "Invalid Path"; on a
  // disconnected session the read is made on the pool's current session for
  // the same connection string.
  Result<std::string> GetNode(const std::string& path);
  // Child names (not full paths), without a watch; same checks as GetNode.
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  // Child names and a one-shot children watch, straight on this session.
  Result<ChildrenWatch> GetChildrenWatcher(const std::string& path);

  // The session's identity, for tools that must act on the same session.
  int64_t SessionId() const;
  std::string SessionPassword() const;

 private:
  struct SessionEvents;
  struct WatchSlot;

  explicit ZkConn(std::weak_ptr<ZkConnPool> pool);

  Result<std::string> getData(const std::string& path);
  Result<std::vector<std::string>> getChildren(const std::string& path);
  // The pool's usable session for this session's connection string, when this
  // one is disconnected.
  Result<std::shared_ptr<ZkConn>> replacement();
  void forgetWatch(WatchSlot* slot);

  static void onSessionEvent(_zhandle* zh, int type, int state, const char* path, void* context);
  static void onChildrenEvent(_zhandle* zh, int type, int state, const char* path, void* context);

  _zhandle* zh_ = nullptr;
  std::weak_ptr<ZkConnPool> pool_;
  std::unique_ptr<SessionEvents> events_;
  std::mutex watchMu_;
  // Every armed watch's slot: the library holds raw pointers to them until it
  // fires the watch or the session is closed.
  std::unordered_map<WatchSlot*, std::unique_ptr<WatchSlot>> watches_;
};

}  // namespace agent::zookeeper
