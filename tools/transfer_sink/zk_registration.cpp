/*
 * Keeps one ephemeral child under each service node for as long as the object lives. Start makes
 * the first session and registration on the caller's thread, then launches keep, which repeats
 * both after each expiry. Session events reach onEvent from the ZooKeeper client, which sets flags
 * under mu_ and wakes whoever waits on cv_. The destructor stops and joins the keeper before it
 * closes the handle.
 */
#include "zk_registration.h"

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>

namespace agent::sink {
namespace {

constexpr int kSessionTimeoutMs = 10000;
constexpr auto kConnectWait = std::chrono::seconds(10);

std::string zkError(const std::string& what, int rc) { return what + ": " + zerror(rc); }

// Creates every missing node on the way to `path`.
Status ensurePath(zhandle_t* zh, const std::string& path) {
  // For "/a/b" the first slash found is at 2, giving "/a"; the next search finds none, so the
  // whole path is created last and the loop ends. Parents must come first, as ZooKeeper creates no
  // intermediate nodes.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    const int rc = zoo_create(zh, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    // An existing node is fine: it may stem from an earlier run or another server.
    if (rc != ZOK && rc != ZNODEEXISTS) {
      return Error{zkError("create " + prefix, rc)};
    }
    if (slash == std::string::npos) {
      return {};
    }
  }
}

}  // namespace

ZkRegistration::ZkRegistration(std::string hosts, std::vector<std::string> serviceNodes, std::string payload)
    : hosts_(std::move(hosts)), serviceNodes_(std::move(serviceNodes)), payload_(std::move(payload)) {}

ZkRegistration::~ZkRegistration() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) {
    // After the join no other thread of this class changes zh_, so it is read without the lock.
    // mu_ must not be held while closing, since a callback still running may need it.
    keeper_.join();
  }
  if (zh_ != nullptr) {
    zookeeper_close(zh_);  // ends the session: the ephemeral children go with it
  }
}

void ZkRegistration::onEvent(zhandle_t*, int type, int state, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT) {
    return;
  }
  auto* self = static_cast<ZkRegistration*>(context);
  {
    std::lock_guard lock(self->mu_);
    // A mere connection loss clears connected_ and nothing more, because the client reconnects by
    // itself within the same session. Only expiry, which removes the ephemeral children, calls for
    // a new registration.
    self->connected_ = state == ZOO_CONNECTED_STATE;
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      self->expired_ = true;
    }
  }
  self->cv_.notify_all();
}

Status ZkRegistration::connectAndRegister() {
  {
    // Reset before zookeeper_init, as events of the new handle can arrive before that call
    // returns.
    std::lock_guard lock(mu_);
    connected_ = false;
    expired_ = false;
  }
  zhandle_t* zh = zookeeper_init(hosts_.c_str(), &ZkRegistration::onEvent, kSessionTimeoutMs, nullptr, this, 0);
  if (zh == nullptr) {
    return Error{"cannot start a ZooKeeper session with " + hosts_};
  }
  {
    std::unique_lock lock(mu_);
    // Ends on connection, on shutdown or after the timeout; stopping_ keeps the destructor from
    // waiting out the full ten seconds.
    if (!cv_.wait_for(lock, kConnectWait, [&] { return connected_ || stopping_; }) || !connected_) {
      lock.unlock();
      zookeeper_close(zh);
      return Error{"no ZooKeeper session with " + hosts_};
    }
  }
  std::vector<std::string> created;
  for (const auto& node : serviceNodes_) {
    if (auto st = ensurePath(zh, node); !st) {
      zookeeper_close(zh);
      return st;
    }
    // "/svc" and "/svc/" both give "/svc/sink-"; the server appends a ten-digit counter, and path
    // receives the resulting name.
    const std::string prefix = node + (node.back() == '/' ? "" : "/") + "sink-";
    char path[1024];
    const int rc = zoo_create(zh, prefix.c_str(), payload_.data(), static_cast<int>(payload_.size()),
                              &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL | ZOO_SEQUENCE, path, sizeof path);
    if (rc != ZOK) {
      // Closing the session also drops children already made under earlier nodes, so an attempt
      // registers everywhere or nowhere.
      zookeeper_close(zh);
      return Error{zkError("create under " + node, rc)};
    }
    created.emplace_back(path);
  }
  std::lock_guard lock(mu_);
  zh_ = zh;
  paths_ = std::move(created);
  return {};
}

// Tries once and reports failure without starting the keeper; retries belong to later expiries.
// Call it once, since assigning to a running thread ends the program.
Status ZkRegistration::Start() {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  if (auto st = connectAndRegister(); !st) {
    return st;
  }
  keeper_ = std::thread([this] { keep(); });
  return {};
}

void ZkRegistration::keep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // An expiry that struck during registration is still seen, because expired_ is cleared only
    // when the next attempt begins.
    cv_.wait(lock, [&] { return expired_ || stopping_; });
    if (stopping_) {
      return;
    }
    zhandle_t* old = zh_;
    zh_ = nullptr;
    // Released because closing may wait for a callback that needs mu_, and connectAndRegister and
    // Paths lock it themselves.
    lock.unlock();
    zookeeper_close(old);
    std::fprintf(stderr, "transfer-sink: ZooKeeper session expired, registering again\n");
    for (;;) {
      const Status st = connectAndRegister();
      if (st) {
        for (const auto& p : Paths()) {
          std::fprintf(stderr, "transfer-sink registered %s\n", p.c_str());
        }
        break;
      }
      std::fprintf(stderr, "transfer-sink: %s\n", st.error().message.c_str());
      std::unique_lock pause(mu_);
      // A one-second pause between attempts, cut short by the destructor.
      if (cv_.wait_for(pause, std::chrono::seconds(1), [&] { return stopping_; })) {
        return;
      }
    }
    lock.lock();
  }
}

std::vector<std::string> ZkRegistration::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

}  // namespace agent::sink
