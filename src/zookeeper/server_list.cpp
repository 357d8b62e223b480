/*
 * Turns a comma-separated server list into separate addresses and formats such a list for
 * messages.
 */
#include "zookeeper/server_list.h"

namespace agent::zookeeper {

std::vector<std::string> SplitServers(const std::string& connstr) {
  std::vector<std::string> servers;
  size_t start = 0;
  while (true) {
    size_t comma = connstr.find(',', start);
    std::string server = connstr.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // "a,b:2182" gives "a:2181" and "b:2182"; an empty piece, as from an empty string, becomes
    // ":2181".
    if (server.find(':') == std::string::npos) server += ":2181";
    servers.push_back(std::move(server));
    // The piece after the last comma has been stored by now.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return servers;
}

std::string FormatServers(const std::vector<std::string>& servers) {
  std::string shown = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) shown += " ";
    shown += servers[i];
  }
  return shown + "]";
}

}  // namespace agent::zookeeper
