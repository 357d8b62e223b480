#include "zookeeper/zk_conn_pool.h"

#include <utility>

#include "log/log.h"
#include "zookeeper/server_list.h"

namespace agent::zookeeper {
namespace {

bool Usable(SessionState state) {
  return state != SessionState::kDisconnected && state != SessionState::kExpired && state != SessionState::kUnknown;
}

}  // namespace

std::shared_ptr<ZkConnPool> ZkConnPool::Create(PoolOptions options) {
  return std::shared_ptr<ZkConnPool>(new ZkConnPool(options));
}

Result<std::shared_ptr<ZkConn>> ZkConnPool::GetZkInstance(const std::string& connstr) {
  std::shared_ptr<ZkConn> pooled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(connstr);
    if (it != conns_.end()) pooled = it->second;
  }
  if (pooled && Usable(pooled->State())) return pooled;
  return initZkConn(connstr);
}

Result<std::shared_ptr<ZkConn>> ZkConnPool::initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    log::ERROR("connect zk server failed:connection string is empty");
    return Error{"connection string is empty"};
  }
  std::vector<std::string> servers = SplitServers(connstr);
  std::string shown = FormatServers(servers);
  auto opened = ZkConn::Open(servers, options_.sessionTimeout, weak_from_this());
  if (!opened.ok()) {
    log::ERRORF("connect zk server[\"%s\"] failed:%s", shown.c_str(), opened.error().message.c_str());
    return opened.error();
  }
  // Dropping `conn` on a failure path closes the session: the library would
  // otherwise keep its threads and reconnect for ever.
  std::shared_ptr<ZkConn> conn = std::move(opened).value();

  int connecting = 0;
  while (true) {
    SessionState state;
    if (auto event = conn->NextSessionEvent(options_.connectingPause)) {
      state = *event;
    } else {
      // The library announces no event per connection attempt, so a pause
      // without news counts as one connecting event while the session is still
      // on its way. Before its first session, "disconnected" only means the
      // library is between two attempts.
      state = conn->State();
      if (state == SessionState::kDisconnected) state = SessionState::kConnecting;
    }

    switch (state) {
      case SessionState::kConnecting:
        if (connecting == options_.connectingEvents - 1) {
          log::ERRORF("connect zk server:[\"%s\"] timeout 10s", shown.c_str());
          return Error{log::Sprintf("connect zk server[\"%s\"] timeout 10s", shown.c_str())};
        }
        ++connecting;
        continue;
      case SessionState::kConnected:
      case SessionState::kHasSession: {
        std::shared_ptr<ZkConn> replaced;
        {
          std::lock_guard<std::mutex> lock(mu_);
          replaced = std::exchange(conns_[connstr], conn);
        }
        // `replaced` is let go outside the lock: closing it may wait on the library.
        return conn;
      }
      default: {
        std::string message =
            log::Sprintf("connect zk server:[\"%s\"] failed, state [\"%s\"]", shown.c_str(), StateName(state).c_str());
        log::ERROR(message);
        return Error{message};
      }
    }
  }
}

Result<std::string> ZkConnPool::getConnstrByConn(const ZkConn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [connstr, pooled] : conns_) {
    if (pooled.get() == conn) return connstr;
  }
  return Error{"get connstr fail, conn is Invalid"};
}

}  // namespace agent::zookeeper
