#pragma once

// Registers the sink as an ephemeral, sequential child of ZooKeeper service
// nodes, the way the agent's name service expects its servers: the child's data
// is a NameNodeContent with the sink's ip and port. The registration is renewed
// when the session expires, and disappears when the sink ends.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

struct _zhandle;

namespace agent::sink {

class ZkRegistration {
 public:
  ZkRegistration(std::string hosts, std::vector<std::string> serviceNodes, std::string payload);
  ~ZkRegistration();
  ZkRegistration(const ZkRegistration&) = delete;
  ZkRegistration& operator=(const ZkRegistration&) = delete;

  // Connects (waiting up to ten seconds) and creates the children; missing
  // service nodes are created (persistent, empty).
  Status Start();

  // The full paths of the children created last.
  std::vector<std::string> Paths() const;

 private:
  static void onEvent(_zhandle* zh, int type, int state, const char* path, void* context);
  Status connectAndRegister();
  void keep();

  const std::string hosts_;
  const std::vector<std::string> serviceNodes_;
  const std::string payload_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  _zhandle* zh_ = nullptr;
  bool connected_ = false;
  bool expired_ = false;
  bool stopping_ = false;
  std::vector<std::string> paths_;
  std::thread keeper_;
};

}  // namespace agent::sink
