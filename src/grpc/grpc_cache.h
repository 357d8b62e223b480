#pragma once

// Pools of idle client connections to the transfer and heartbeat servers, so
// frequent calls reuse connections instead of connecting anew. A caller checks
// a connection out, makes one call on it and gives it back with Close(); a
// connection found broken at either end is closed instead of reused.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "grpc/channel.h"
#include "grpc/discovery.h"

namespace agent::grpc {

class GrpcCache;

// One pooled connection. It belongs to its pool while idle and to one caller
// during a call.
struct GrpcConn : std::enable_shared_from_this<GrpcConn> {
  ChannelPtr C;
  std::string addr;       // the server it was dialled to
  int64_t timeStamp = 0;  // Unix seconds: created, then last given back
  GrpcCache* gCache = nullptr;

  // Gives the connection back to its pool, or closes it when it is broken.
  void Close();
};
using GrpcConnPtr = std::shared_ptr<GrpcConn>;

// The outcome of a checkout.
struct Checkout {
  Status status;
  GrpcConnPtr conn;  // null when `status` holds an error
  bool isNewCreated = false;
  // GetOneConn: the server of a reused connection, empty for a new one.
  // GetOneHbsConn: the server chosen on the ring, empty when none was chosen.
  std::string addr;
};

class GrpcCache {
 public:
  static constexpr std::chrono::seconds kExpirePeriod{1800};

  // `config` gives the agent's ip, which places it on the hash ring;
  // `discovery` lists the servers behind a short name.
  GrpcCache(const config::Source& config, std::shared_ptr<const Discovery> discovery, Clock& clock = SystemClock());
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection first, to whichever server; `addr` is dialled only
  // when the pool holds no usable idle connection.
  Checkout GetOneConn(const std::string& addr);

  // A connection to the heartbeat server that the consistent-hash ring over
  // all "heartbeatns" instances assigns to the agent's configured ip.
  Checkout GetOneHbsConn();

  // Puts `g` back into the list of `addr`, or closes it when the entry of
  // `addr` was cleared meanwhile.
  void RestoreConn(GrpcConnPtr g, const std::string& addr);

  // Makes sure `addr` has an entry, so a connection to it can be given back.
  void mallocGrpcCache(const std::string& addr);

  // Drops the entries of `addrs` and closes their idle connections. Connections
  // in use are closed when given back.
  void ClearConn(const std::vector<std::string>& addrs);

  // One run of the expiry task (run every kExpirePeriod, the first one a
  // period after the start): drops the servers that the name service no
  // longer lists under `name`.
  void ClearExpireConnsOnce(const std::string& name);

  // Address -> number of idle connections, including empty entries.
  std::map<std::string, int64_t> GetConnNums() const;

  // Address -> the idle connections' time stamps as local "YYYY-MM-DD hh:mm:ss".
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  // Steps shared by both checkouts once a connection may have been taken.
  Checkout useOrDial(GrpcConnPtr taken, const std::string& takenAddr, const std::string& dialAddr);
  int64_t now() const;

  const config::Source& config_;
  const std::shared_ptr<const Discovery> discovery_;
  Clock& clock_;
  mutable std::shared_mutex mu_;  // guards grpcCache_; never held across a dial, call or close
  std::map<std::string, std::deque<GrpcConnPtr>> grpcCache_;
};

// Short names of the servers behind each pool.
inline constexpr char kTransferName[] = "transferns";
inline constexpr char kTransferGrayName[] = "transfergray";
inline constexpr char kHeartbeatName[] = "heartbeatns";

}  // namespace agent::grpc
