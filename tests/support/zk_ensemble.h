#pragma once

// A real ZooKeeper ensemble for tests: several servers of Debian's
// `zookeeper` package on 127.0.0.1, each with its own data directory, `myid`
// and the same `server.N` lines, so that leader election, a lost quorum and
// a client moving between servers are the real thing.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace agent::testing {

class ZkEnsemble {
 public:
  // Nothing runs before Start().
  explicit ZkEnsemble(int servers = 3);
  ~ZkEnsemble();
  ZkEnsemble(const ZkEnsemble&) = delete;
  ZkEnsemble& operator=(const ZkEnsemble&) = delete;

  // Launches every server and waits until each serves as a member of the
  // ensemble (leader or follower) and is the one answering at its port. The
  // ports (client, quorum and election, three a server) lie outside the
  // kernel's ephemeral range; when a server finds one taken, all are stopped
  // and picked anew. False, with the servers' output in `error`, when the
  // ensemble does not form in time.
  bool Start(std::string* error = nullptr);

  int size() const { return static_cast<int>(servers_.size()); }
  // "127.0.0.1:P1,127.0.0.1:P2,..."
  std::string ConnectString() const;
  // "127.0.0.1:Pi", the client address of server i (0-based).
  std::string Address(int i) const;

  // SIGTERM (a clean stop) or SIGKILL (a crash) of server i, and its end.
  void Stop(int i);
  void Kill(int i);
  // Launches server i again at its ports, with its data.
  void Launch(int i);
  bool Running(int i) const;

  // Whether server i answers as a serving member (it has a quorum).
  bool Serves(int i) const;
  // The index of the server that says it leads, -1 when none does.
  int Leader() const;
  // Waits until every running server serves; false after `limit`.
  bool WaitServing(std::chrono::milliseconds limit) const;

  // The session ids of the connections that ask for a session time-out of
  // `timeoutMs`, over every running server ("cons").
  std::multiset<std::string> Sessions(int timeoutMs) const;
  // The server's own output, for diagnostics.
  std::string Output() const;

 private:
  struct Server;

  void pickPorts();
  void writeConfig(int i) const;
  bool ours(int i) const;

  TempDir dir_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// Creates `path` (persistent, missing parents empty) with `data` on the
// ensemble `connectString`, waiting up to `limit` for a session: a write
// issued while the ensemble has no quorum lands once it has one again.
bool CreateNodeWhenServed(const std::string& connectString, const std::string& path, const std::string& data,
                          std::chrono::milliseconds limit);

}  // namespace agent::testing
