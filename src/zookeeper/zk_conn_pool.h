#pragma once

// The session pool: one live ZooKeeper session per connection string, opened
// on demand and replaced when it is gone.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "zookeeper/zk_conn.h"

namespace agent::zookeeper {

struct PoolOptions {
  // A new session that is still connecting at its tenth connecting event
  // (one per pause) is given up.
  int connectingEvents = 10;
  std::chrono::milliseconds connectingPause{1000};
  std::chrono::milliseconds sessionTimeout{3000};
};

class ZkConnPool : public std::enable_shared_from_this<ZkConnPool> {
 public:
  static std::shared_ptr<ZkConnPool> Create(PoolOptions options = {});
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The pooled session for `connstr` unless it is disconnected, expired or in
  // an unknown state; otherwise a newly opened one, which then takes its place
  // in the pool (the replaced session closes once its last user lets go).
  Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connstr);

 private:
  friend class ZkConn;
  explicit ZkConnPool(PoolOptions options) : options_(options) {}

  // Opens a session and waits for it to connect; every failure closes it.
  Result<std::shared_ptr<ZkConn>> initZkConn(const std::string& connstr);
  // The connection string under which `conn` itself is pooled.
  Result<std::string> getConnstrByConn(const ZkConn* conn);

  const PoolOptions options_;
  std::mutex mu_;  // guards conns_ only; connecting and client calls run outside it
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;
};

}  // namespace agent::zookeeper
