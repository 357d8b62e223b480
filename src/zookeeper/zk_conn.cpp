#include "zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/errno_text.h"
#include "common/thread_name.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent::zookeeper {
namespace {

// The library would write its own lines to standard error, many per second
// while a server is down; the pool reports every failure itself.
void QuietClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); });
}

constexpr size_t kSessionEventBacklog = 16;

// Left alone, the client resolves every server name of the list again each
// time it checks its socket for readiness (every ping interval, a third of
// the session timeout), and getaddrinfo was the largest part of an idle
// agent's cost. Server addresses change when an operator moves ZooKeeper,
// which a ten-minute delay still follows; a lost connection resolves anew at
// once whatever this says.
constexpr int kServerResolutionDelayMs = 10 * 60 * 1000;
constexpr int kFirstReadSize = 4096;

}  // namespace

struct ZkConn::SessionEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> states;  // the library's numbering
};

struct ZkConn::WatchSlot {
  ZkConn* owner;
  std::string path;
  std::shared_ptr<WatchQueue> queue;
};

ZkConn::ZkConn(std::weak_ptr<ZkConnPool> pool) : pool_(std::move(pool)), events_(std::make_unique<SessionEvents>()) {}

Result<std::shared_ptr<ZkConn>> ZkConn::Open(const std::vector<std::string>& servers,
                                             std::chrono::milliseconds sessionTimeout, std::weak_ptr<ZkConnPool> pool) {
  QuietClientLibrary();
  std::shared_ptr<ZkConn> conn(new ZkConn(std::move(pool)));
  std::string hosts;
  for (const auto& server : servers) {
    if (!hosts.empty()) hosts += ",";
    hosts += server;
  }
  errno = 0;
  // The client's I/O and completion threads, started here, carry this name.
  ThreadNameScope named("zookeeper");
  conn->zh_ = zookeeper_init(hosts.c_str(), &ZkConn::onSessionEvent, static_cast<int>(sessionTimeout.count()), nullptr,
                             conn->events_.get(), 0);
  if (conn->zh_ == nullptr) {
    // The library reports a server list it cannot use through errno alone.
    if (errno == ENOENT) return Error{"no server of the list could be resolved"};
    if (errno == EINVAL) return Error{"invalid server list"};
    return Error{errno != 0 ? ErrnoText(errno) : "cannot create a session"};
  }
  zoo_set_servers_resolution_delay(conn->zh_, kServerResolutionDelayMs);
  return conn;
}

ZkConn::~ZkConn() {
  if (zh_ != nullptr) zookeeper_close(zh_);
  // No callback runs any more: whoever still waits on a watch learns that it
  // is gone with the session.
  std::lock_guard<std::mutex> lock(watchMu_);
  for (auto& [raw, slot] : watches_) slot->queue->Close(slot->path);
}

SessionState ZkConn::State() const { return FromClientState(zoo_state(zh_)); }

std::optional<SessionState> ZkConn::NextSessionEvent(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(events_->mu);
  if (!events_->cv.wait_for(lock, limit, [this] { return !events_->states.empty(); })) return std::nullopt;
  int state = events_->states.front();
  events_->states.pop_front();
  return FromClientState(state);
}

void ZkConn::onSessionEvent(_zhandle*, int type, int state, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* events = static_cast<SessionEvents*>(context);
  std::lock_guard<std::mutex> lock(events->mu);
  if (events->states.size() >= kSessionEventBacklog) return;
  events->states.push_back(state);
  events->cv.notify_all();
}

void ZkConn::onChildrenEvent(_zhandle*, int type, int state, const char* path, void* context) {
  auto* slot = static_cast<WatchSlot*>(context);
  EventType event = FromClientEvent(type);
  SessionState session = FromClientState(state);
  if (event == EventType::kSession) {
    // A lost connection keeps the watch (the library sets it again once it
    // reconnects); only the end of the session ends it. The library keeps the
    // slot registered, so it stays until the session is closed.
    if (session == SessionState::kExpired) {
      slot->queue->Deliver(WatchEvent{EventType::kNotWatching, session, slot->path, "session expired"});
    } else if (session == SessionState::kAuthFailed) {
      slot->queue->Deliver(WatchEvent{EventType::kNotWatching, session, slot->path, "authentication failed"});
    }
    return;
  }
  slot->queue->Deliver(WatchEvent{event, session, path != nullptr ? path : slot->path, ""});
  // The library has dropped the watch after firing it: the slot is ours again.
  slot->owner->forgetWatch(slot);
}

void ZkConn::forgetWatch(WatchSlot* slot) {
  std::lock_guard<std::mutex> lock(watchMu_);
  watches_.erase(slot);
}

Result<std::shared_ptr<ZkConn>> ZkConn::replacement() {
  auto pool = pool_.lock();
  if (!pool) return Error{"get connstr fail, conn is Invalid"};
  auto connstr = pool->getConnstrByConn(this);
  if (!connstr.ok()) return connstr.error();
  return pool->GetZkInstance(connstr.value());
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  if (State() != SessionState::kDisconnected) return getData(path);
  auto fresh = replacement();
  if (!fresh.ok()) return fresh.error();
  return fresh.value()->GetNode(path);
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return Error{"Invalid Path"};
  if (State() != SessionState::kDisconnected) return getChildren(path);
  auto fresh = replacement();
  if (!fresh.ok()) return fresh.error();
  return fresh.value()->ListChildren(path);
}

Result<std::string> ZkConn::getData(const std::string& path) {
  std::string data(kFirstReadSize, '\0');
  while (true) {
    int length = static_cast<int>(data.size());
    struct Stat stat {};
    int rc = zoo_get(zh_, path.c_str(), 0, data.data(), &length, &stat);
    if (rc != ZOK) return Error{zerror(rc)};
    if (length < 0) return std::string();  // a node without data
    if (stat.dataLength <= static_cast<int>(data.size())) {
      data.resize(static_cast<size_t>(length));
      return data;
    }
    // The buffer was too small and the library cut the data: read again.
    data.assign(static_cast<size_t>(stat.dataLength), '\0');
  }
}

namespace {

std::vector<std::string> TakeStrings(String_vector& strings) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(strings.count));
  for (int i = 0; i < strings.count; ++i) names.emplace_back(strings.data[i]);
  deallocate_String_vector(&strings);
  return names;
}

}  // namespace

Result<std::vector<std::string>> ZkConn::getChildren(const std::string& path) {
  String_vector strings{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &strings);
  if (rc != ZOK) return Error{zerror(rc)};
  return TakeStrings(strings);
}

Result<ChildrenWatch> ZkConn::GetChildrenWatcher(const std::string& path) {
  auto owned = std::make_unique<WatchSlot>(WatchSlot{this, path, std::make_shared<WatchQueue>()});
  WatchSlot* slot = owned.get();
  // Once armed, the watch may fire and free its slot before the call returns.
  std::shared_ptr<WatchQueue> queue = slot->queue;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watches_.emplace(slot, std::move(owned));
  }
  String_vector strings{};
  int rc = zoo_wget_children(zh_, path.c_str(), &ZkConn::onChildrenEvent, slot, &strings);
  if (rc != ZOK) {
    // A failed listing arms no watch.
    forgetWatch(slot);
    return Error{zerror(rc)};
  }
  return ChildrenWatch{TakeStrings(strings), std::move(queue)};
}

int64_t ZkConn::SessionId() const { return zoo_client_id(zh_)->client_id; }

std::string ZkConn::SessionPassword() const {
  const clientid_t* id = zoo_client_id(zh_);
  return std::string(id->passwd, sizeof(id->passwd));
}

}  // namespace agent::zookeeper
