#pragma once

// What a scenario of the agent against a transfer-sink stands on: the suite's
// ZooKeeper, service nodes no other test uses, a directory of its own and the
// path of the sink's control file.

#include <string>

#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::testing {

struct SinkScene {
  // The service nodes are named after `name` ("/<name>-transfer...").
  explicit SinkScene(const std::string& name)
      : transferNs(UniqueZkPath("/" + name + "-transfer")), hbsNs(UniqueZkPath("/" + name + "-hbs")) {}

  std::string zk = SharedZkConnectString();
  std::string transferNs;
  std::string hbsNs;
  TempDir dir;
  std::string control = dir.Join("sink.control");
};

}  // namespace agent::testing
