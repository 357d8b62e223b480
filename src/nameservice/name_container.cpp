#include "nameservice/name_container.h"

#include <mutex>
#include <thread>

#include "common/rand.h"
#include "common/thread_name.h"
#include "log/log.h"
#include "nameservice/instance_address.h"

namespace agent::nameservice {
namespace {

using ::nameservice::NameNodeContent;

size_t RandomIndex(size_t size) { return static_cast<size_t>(RandomBetween(0, static_cast<int64_t>(size) - 1)); }

// The two fetch modes log the same failures in different words.
enum class Mode { kWatch, kList };

struct Children {
  std::vector<std::string> fullNames;
  std::vector<NameNodePtr> records;
};

// Logs a child that cannot serve as an instance once, not at every refresh
// of its service node: again only after it was usable in between, or when
// what is wrong with it changed.
void logUnusable(UnusableChildren& reported, const std::string& fullNode, const std::string& why, Mode mode,
                 bool undecodable) {
  if (!reported.FirstReport(fullNode, why)) return;
  if (undecodable) {
    if (mode == Mode::kWatch) {
      log::ERROR("parse name node content error", fullNode, why);
    } else {
      log::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%s", fullNode.c_str(),
                  why.c_str());
    }
  } else if (mode == Mode::kWatch) {
    log::ERROR("unusable name node left out", fullNode, why);
  } else {
    log::ERRORF("[name_container][FetchZkName] unusable name node left out, fullNode=%s, err=%s", fullNode.c_str(),
                why.c_str());
  }
}

// Reads and decodes every child; a child that cannot be read, decoded or
// dialled (no ip, a port that is not from 1 to 65535) is logged and left out,
// its siblings are kept. Such a child kept as an instance would be picked by
// flushes at random, fail them and open their back-off windows.
Children ReadChildren(zookeeper::ZkConn& conn, const std::string& fullName, const std::vector<std::string>& names,
                      Mode mode, UnusableChildren& reported) {
  Children children;
  for (const auto& name : names) {
    std::string fullNode = fullName + "/" + name;
    auto data = conn.GetNode(fullNode);
    if (!data.ok()) {
      if (mode == Mode::kWatch) {
        log::ERROR("get child data err", data.error().message);
      } else {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s", fullNode.c_str(),
                    data.error().message.c_str());
      }
      continue;
    }
    auto record = DecodeNameNode(data.value());
    if (!record.ok()) {
      logUnusable(reported, fullNode, record.error().message, mode, true);
      continue;
    }
    if (Status usable = CheckUsable(*record.value()); !usable.ok()) {
      logUnusable(reported, fullNode, usable.error().message, mode, false);
      continue;
    }
    reported.Usable(fullNode);
    children.fullNames.push_back(std::move(fullNode));
    children.records.push_back(std::move(record).value());
  }
  return children;
}

}  // namespace

bool UnusableChildren::FirstReport(const std::string& fullNode, const std::string& why) {
  std::lock_guard lock(mu_);
  auto [it, added] = reported_.try_emplace(fullNode, why);
  if (added) return true;
  if (it->second == why) return false;
  it->second = why;
  return true;
}

void UnusableChildren::Usable(const std::string& fullNode) {
  std::lock_guard lock(mu_);
  reported_.erase(fullNode);
}

Result<NameNodePtr> DecodeNameNode(const std::string& payload) {
  auto record = std::make_shared<NameNodeContent>();
  // Parsed partially and checked afterwards, so that a missing field becomes
  // this error instead of a line of the protobuf library on standard error.
  if (!record->ParsePartialFromString(payload)) return Error{"cannot parse invalid wire-format data"};
  if (!record->IsInitialized()) return Error{"required field not set: " + record->InitializationErrorString()};
  return NameNodePtr(std::move(record));
}

std::chrono::milliseconds RefetchDelay(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(RandomBetween(0, bound.count()));
}

RefetchPause RandomRefetchPause(std::chrono::milliseconds bound) {
  return [bound] { std::this_thread::sleep_for(RefetchDelay(bound)); };
}

std::shared_ptr<NameContainer> NameContainer::Create(std::shared_ptr<zookeeper::ZkConnPool> pool,
                                                     RefetchPause refetchPause) {
  return std::shared_ptr<NameContainer>(new NameContainer(std::move(pool), std::move(refetchPause)));
}

void NameContainer::SetName(const std::string& shortName, const std::string& fullName, NameNodePtr nnc) {
  std::unique_lock lock(mu_);
  mapNNC_[fullName] = std::move(nnc);
  mapNameValues_[shortName].push_back(fullName);
}

void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodePtr>& nameNodes) {
  std::unique_lock lock(mu_);
  auto& list = mapNameValues_[shortName];
  list.clear();
  size_t count = std::min(fullNames.size(), nameNodes.size());
  for (size_t i = 0; i < count; ++i) {
    mapNNC_[fullNames[i]] = nameNodes[i];
    list.push_back(fullNames[i]);
  }
}

void NameContainer::ClearNameValues(const std::string& shortName) {
  std::unique_lock lock(mu_);
  mapNameValues_[shortName].clear();
}

Result<std::pair<std::string, int64_t>> NameContainer::GetName(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto names = mapNameValues_.find(shortName);
  if (names == mapNameValues_.end()) return Error{"shortname to zk node empty"};
  if (names->second.empty()) return Error{"shortname length to zk node empty"};
  const std::string& fullName = names->second[RandomIndex(names->second.size())];
  if (fullName.empty()) {
    log::ERRORF("[name_container]no full name for short name %s", shortName.c_str());
    return Error{"no full name"};
  }
  auto record = mapNNC_.find(fullName);
  if (record == mapNNC_.end()) {
    log::ERRORF("[name_container]no name node content for full name %s", fullName.c_str());
    return Error{"no name node"};
  }
  if (!record->second) return std::pair<std::string, int64_t>("", 0);
  return std::pair<std::string, int64_t>(record->second->ip(), record->second->port());
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto names = mapNameValues_.find(shortName);
  if (names == mapNameValues_.end()) return Error{"shortname to zk node empty"};
  if (names->second.empty()) return Error{"shortname length to zk node empty"};
  std::vector<NameNodeContent> instances;
  instances.reserve(names->second.size());
  for (const auto& fullName : names->second) {
    auto record = mapNNC_.find(fullName);
    if (record == mapNNC_.end() || !record->second) {
      instances.emplace_back();
    } else {
      instances.push_back(*record->second);
    }
  }
  return instances;
}

Status NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& fullName) {
  auto conn = pool_->GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("get zk instance error");
    return conn.error();
  }
  auto listing = conn.value()->GetChildrenWatcher(fullName);
  if (!listing.ok()) {
    log::ERRORF("get children %s instance error", fullName.c_str());
    return listing.error();
  }
  Children children = ReadChildren(*conn.value(), fullName, listing.value().children, Mode::kWatch, unusable_);
  SetNameBatch(shortName, children.fullNames, children.records);

  // One waiting task per short name: it fetches again once the watch fires,
  // and that fetch arms the next watch with a task of its own. A container
  // that is gone by then ends the chain. The pause comes before the event's
  // log line, so that the line still tells when the refetch starts.
  std::weak_ptr<NameContainer> container = weak_from_this();
  std::thread([container, pause = refetchPause_, events = listing.value().events, connStr, shortName, fullName] {
    NameThisThread("zk-watch");
    zookeeper::WatchEvent event = events->Wait();
    if (pause) pause();
    log::INFO("cat watcher", event.ToString());
    if (auto self = container.lock()) self->FetchZkName(connStr, shortName, fullName);
  }).detach();
  return Status();
}

Status NameContainer::FetchZkListName(const std::string& connStr, const std::string& shortName,
                                      const std::string& fullName) {
  auto conn = pool_->GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connStr);
    return conn.error();
  }
  auto listing = conn.value()->ListChildren(fullName);
  if (!listing.ok()) {
    log::ERRORF("[name_container][FetchZkName] get children %s instance error=%s", fullName.c_str(),
                listing.error().message.c_str());
    return listing.error();
  }
  Children children = ReadChildren(*conn.value(), fullName, listing.value(), Mode::kList, unusable_);
  SetNameBatch(shortName, children.fullNames, children.records);
  return Status();
}

std::string NameContainer::Dump() const {
  std::shared_lock lock(mu_);
  std::string dump;
  for (const auto& [shortName, fullNames] : mapNameValues_) {
    if (!dump.empty()) dump += " ";
    dump += shortName + "=[";
    for (size_t i = 0; i < fullNames.size(); ++i) {
      if (i > 0) dump += " ";
      dump += fullNames[i];
      auto record = mapNNC_.find(fullNames[i]);
      if (record != mapNNC_.end() && record->second) {
        dump += "(" + JoinHostPort(record->second->ip(), record->second->port()) + ")";
      }
    }
    dump += "]";
  }
  return dump;
}

}  // namespace agent::nameservice
