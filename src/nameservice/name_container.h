#pragma once

// The directory of server addresses: per short name (such as "transferns"),
// the instances registered as children of one ZooKeeper service node.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "proto/name_node.pb.h"
#include "zookeeper/zk_conn_pool.h"

namespace agent::nameservice {

using NameNodePtr = std::shared_ptr<const ::nameservice::NameNodeContent>;

// A child's payload decoded; a payload without ip or port, or one that is not
// a message at all, is an error.
Result<NameNodePtr> DecodeNameNode(const std::string& payload);

// The children of service nodes that were logged as unusable, with what was
// wrong with each, so that one stays logged once while it stays so.
class UnusableChildren {
 public:
  // Records the fault; true when it is new for the child (to be logged).
  bool FirstReport(const std::string& fullNode, const std::string& why);
  // Forgets the child's fault: it is an instance again.
  void Usable(const std::string& fullNode);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> reported_;  // guarded by mu_
};

// What a watch task does between its event and the refetch.
using RefetchPause = std::function<void()>;

// One change under a service node fires the watch of every agent that lists
// it, and each agent then reads the node's children and all their data: in a
// fleet that is one burst of (1 + children) reads per agent, all in the same
// moment. Each watch task therefore waits a random time up to this bound
// before it refetches, which spreads the burst evenly over the bound.
inline constexpr std::chrono::milliseconds kRefetchSpread{2000};

// A delay drawn uniformly from [0, bound].
std::chrono::milliseconds RefetchDelay(std::chrono::milliseconds bound);
// Sleeps a RefetchDelay(bound).
RefetchPause RandomRefetchPause(std::chrono::milliseconds bound = kRefetchSpread);

class NameContainer : public std::enable_shared_from_this<NameContainer> {
 public:
  static std::shared_ptr<NameContainer> Create(std::shared_ptr<zookeeper::ZkConnPool> pool,
                                               RefetchPause refetchPause = RandomRefetchPause());

  // Appends `fullName` to the short name's list (no duplicate check).
  void SetName(const std::string& shortName, const std::string& fullName, NameNodePtr nnc);
  // Replaces the short name's list in one step by `fullNames`, storing the
  // record at the same position of `nameNodes` for each.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodePtr>& nameNodes);
  // Empties the short name's list; the short name stays known.
  void ClearNameValues(const std::string& shortName);

  // One instance (ip, port) drawn uniformly at random.
  Result<std::pair<std::string, int64_t>> GetName(const std::string& shortName) const;
  // Every instance in listing order, as copies independent of later refreshes.
  Result<std::vector<::nameservice::NameNodeContent>> GetNameBatch(const std::string& shortName) const;

  // Lists the service node `fullName` with a children watch and stores its
  // usable children under `shortName`: those whose data decodes to an ip and
  // a port from 1 to 65535; the others are logged, each once while it stays
  // unusable. The watch's event starts, after the refetch pause, the same
  // fetch again (which arms the next watch), for as long as fetches succeed
  // and this container exists.
  Status FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& fullName);
  // The same fetch without a watch.
  Status FetchZkListName(const std::string& connStr, const std::string& shortName, const std::string& fullName);

  // "shortName=[fullName(host:port) ...]" for every short name, for debug logs.
  std::string Dump() const;

 private:
  NameContainer(std::shared_ptr<zookeeper::ZkConnPool> pool, RefetchPause refetchPause)
      : pool_(std::move(pool)), refetchPause_(std::move(refetchPause)) {}

  const std::shared_ptr<zookeeper::ZkConnPool> pool_;
  UnusableChildren unusable_;
  const RefetchPause refetchPause_;
  mutable std::shared_mutex mu_;  // guards both maps; ZooKeeper I/O happens outside it
  // Every record ever stored, by full name (service-node path + "/" + child).
  std::map<std::string, NameNodePtr> mapNNC_;
  // The current instances of each short name, as full names.
  std::map<std::string, std::vector<std::string>> mapNameValues_;
};

}  // namespace agent::nameservice
