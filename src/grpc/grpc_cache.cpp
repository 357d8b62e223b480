/*
 * Keeps idle connections in one queue per server address, guarded by a shared mutex, and lends
 * each to one caller at a time. A checkout pops the front of a queue and hands it to a shared step
 * that reuses it, or discards a broken one and dials anew; GrpcConn::Close() later puts a working
 * connection at the back through RestoreConn. The map entry of an address is the permit to return:
 * dialling creates it, clearing erases it, and a connection given back without it is closed.
 */
#include "grpc/grpc_cache.h"

#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "grpc/discovery.h"
#include "grpc/hash_ring.h"
#include "log/log.h"

namespace agent::grpc {
namespace {

std::string localTimeText(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "[a b c]", the way the expiry line lists addresses.
std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? " " : "") + items[i];
  }
  return out + "]";
}

Checkout failed(Error error) {
  Checkout out;
  out.status = std::move(error);
  return out;
}

Checkout handedOut(GrpcConnPtr conn, bool isNewCreated, std::string addr) {
  Checkout out;
  out.conn = std::move(conn);
  out.isNewCreated = isNewCreated;
  out.addr = std::move(addr);
  return out;
}

}  // namespace

// A working connection goes back to the pool. shared_from_this() needs a shared_ptr that already
// owns the object, which make_shared in useOrDial provides.
void GrpcConn::Close() {
  if (IsBroken(C)) {
    if (auto st = CloseChannel(C); !st) {
      log::ERRORF("[grpc][Close] grpcConn close err:%s, addr:%s\n", st.error().message.c_str(), addr.c_str());
    }
    return;
  }
  gCache->RestoreConn(shared_from_this(), addr);
}

GrpcCache::GrpcCache(const config::Source& config, std::shared_ptr<const Discovery> discovery, Clock& clock)
    : config_(config), discovery_(std::move(discovery)), clock_(clock) {}

int64_t GrpcCache::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

Checkout GrpcCache::GetOneConn(const std::string& addr) {
  GrpcConnPtr taken;
  std::string existedAddr;
  {
    // Servers are tried in address order and the first idle connection wins, whatever `addr` asks
    // for: with idle ones to "a:1" and "b:1", a request for "b:1" gets the one to "a:1".
    std::unique_lock lock(mu_);
    for (auto& [server, conns] : grpcCache_) {
      if (!conns.empty()) {
        taken = std::move(conns.front());
        conns.pop_front();
        existedAddr = server;
        break;
      }
    }
  }
  return useOrDial(std::move(taken), existedAddr, addr);
}

Checkout GrpcCache::GetOneHbsConn() {
  auto addrs = GetAllServiceAddr(*discovery_, kHeartbeatName);
  if (!addrs) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error().message.c_str());
    return failed(addrs.error());
  }
  // The ring is built from the current listing at each checkout, so a change of servers takes
  // effect on the next one.
  const HashRing ring(addrs.value());
  auto chosen = ring.Get(config_.Get()->ip);
  if (!chosen) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.error().message.c_str());
    return failed(chosen.error());
  }
  const std::string& addr = chosen.value();
  GrpcConnPtr taken;
  {
    std::unique_lock lock(mu_);
    // Only the queue of the chosen server will do here, unlike in GetOneConn, because the ring
    // ties the agent to that server.
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  Checkout out = useOrDial(std::move(taken), addr, addr);
  // Set on success and failure alike, since useOrDial leaves the address empty after a new or
  // failed dial and the caller's log line names the server.
  out.addr = addr;
  return out;
}

Checkout GrpcCache::useOrDial(GrpcConnPtr taken, const std::string& takenAddr, const std::string& dialAddr) {
  if (taken && IsBroken(taken->C)) {
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr.c_str());
    if (auto st = CloseChannel(taken->C); !st) {
      log::ERRORF("[grpc][GetOneConn] grpcConn close err:%s, addr:%s\n", st.error().message.c_str(),
                  taken->addr.c_str());
    }
    taken.reset();
  }
  if (taken) {
    return handedOut(std::move(taken), false, takenAddr);
  }
  auto conn = std::make_shared<GrpcConn>();
  conn->addr = dialAddr;
  conn->gCache = this;
  conn->timeStamp = now();
  auto channel = Dial(dialAddr, DialKind::kPooled);
  if (!channel) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", channel.error().message.c_str(),
                dialAddr.c_str());
    return failed(channel.error());
  }
  conn->C = std::move(channel.value());
  // Without this entry RestoreConn would close the connection instead of pooling it. It is made
  // only after Dial succeeds, so an address that names no server gets none.
  mallocGrpcCache(dialAddr);
  return handedOut(std::move(conn), true, {});
}

void GrpcCache::RestoreConn(GrpcConnPtr g, const std::string& addr) {
  {
    // The lookup and the push share one lock, so ClearConn cannot erase the entry in between. `g`
    // is moved only on the path that returns, so the close below still holds it.
    std::unique_lock lock(mu_);
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      g->timeStamp = now();
      it->second.push_back(std::move(g));
      return;
    }
  }
  if (auto st = CloseChannel(g->C); !st) {
    log::ERRORF("[grpc][RestoreConn] grpcConn close err:%s, addr:%s\n", st.error().message.c_str(), g->addr.c_str());
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lock(mu_);
  // An existing queue and its connections stay untouched.
  grpcCache_.try_emplace(addr);
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::deque<GrpcConnPtr> conns;
    {
      // The queue is moved out and its entry erased in one locked step, so no checkout can pick up
      // a connection that is being closed below.
      std::unique_lock lock(mu_);
      auto it = grpcCache_.find(addr);
      if (it == grpcCache_.end()) {
        continue;
      }
      conns = std::move(it->second);
      grpcCache_.erase(it);
    }
    for (auto& conn : conns) {
      if (auto st = CloseChannel(conn->C); !st) {
        log::ERRORF("[grpc][ClearConn] grpcConn close err:%s, addr:%s\n", st.error().message.c_str(),
                    conn->addr.c_str());
      }
    }
  }
}

void GrpcCache::ClearExpireConnsOnce(const std::string& name) {
  auto listed = GetAllServiceAddr(*discovery_, name);
  // A failed lookup clears nothing; taken as an empty list, it would expire every server.
  if (!listed) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", listed.error().message.c_str());
    return;
  }
  std::vector<std::string> expired;
  {
    // Addresses are only collected here. ClearConn takes the same mutex exclusively and erases
    // from the map, so it has to run after this lock is released.
    std::shared_lock lock(mu_);
    for (const auto& [addr, conns] : grpcCache_) {
      if (!listed.value().contains(addr)) {
        expired.push_back(addr);
      }
    }
  }
  if (!expired.empty()) {
    log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", bracketList(expired).c_str());
    ClearConn(expired);
  }
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> nums;
  std::shared_lock lock(mu_);
  for (const auto& [addr, conns] : grpcCache_) {
    nums[addr] = static_cast<int64_t>(conns.size());
  }
  return nums;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> info;
  std::shared_lock lock(mu_);
  for (const auto& [addr, conns] : grpcCache_) {
    // An address without idle connections gets no key here, unlike in GetConnNums.
    for (const auto& conn : conns) {
      info[addr].push_back(localTimeText(conn->timeStamp));
    }
  }
  return info;
}

}  // namespace agent::grpc
