#pragma once

// The connection string `zk`: ZooKeeper servers separated by ",".

#include <string>
#include <vector>

namespace agent::zookeeper {

// Splits at every "," (no trimming); a server written without a port gets 2181.
std::vector<std::string> SplitServers(const std::string& connstr);

// "[host:port host:port]": the form the pool's messages show a server list in.
std::string FormatServers(const std::vector<std::string>& servers);

}  // namespace agent::zookeeper
