#pragma once

// A real standalone ZooKeeper server for tests (Debian's `zookeeper` package,
// run straight from its jars), and a small administrative client that seeds
// and changes nodes behind the agent's back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::testing {

// One server on 127.0.0.1 with a temporary data directory, at a port outside
// the kernel's ephemeral range (ZooKeeper must be told its port, so no port
// the system hands out to others can be it); a port another program holds
// at the first start is exchanged for another. Stop() and Start() may be
// called again for outage tests: the port and the data survive a restart.
// The server process ends when this object does, and also when the test
// program dies (the kernel signals it).
class ZkServer {
 public:
  ZkServer();
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Launches the server and waits until it serves requests and is the one
  // answering at its port; false (with the server's output in `error`) when
  // it does not come up in time.
  bool Start(std::string* error = nullptr);
  // SIGTERM, then waits for the process to end.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // Deletes every node and session the stopped server kept (false when it
  // runs or the deletion failed). Started again, it is new to every client:
  // it refuses a client that has seen a later transaction than its own last
  // one, and tells any other that its session expired.
  bool Wipe();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string ConnectString() const;
  // The server's own output, for diagnostics.
  std::string Output() const;

 private:
  enum class Launch { kServing, kPortTaken, kFailed };

  void writeConfig() const;
  // One launch at port_ and the wait for its outcome.
  Launch launchOnce(std::string* failure);
  // Whether the server answering at port_ keeps its data in this dir_.
  bool ours() const;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool served_ = false;  // once it served, clients know the port
};

// The connection string of the server shared by every test of this program.
// AGENT_TEST_ZK (host:port) names a server started outside, for instance by
// scripts/zk-local.sh, so a suite of many test processes pays for one JVM;
// without it the first call starts a private server that lives until the
// program ends. Fails the calling test (fatal) when no server can be had.
std::string SharedZkConnectString();

// The whole answer of the server at host:port to a four-letter word ("srvr",
// "cons", ...); "" when there is none within `timeout`.
std::string ZkFourLetterWord(const std::string& hostPort, const std::string& word, std::chrono::milliseconds timeout);

// Whether a ZooKeeper server answers "srvr" as serving at host:port.
bool ZkServerServes(const std::string& hostPort, std::chrono::milliseconds timeout);

// A node path unique to this process and call, under which a test may create
// anything without meeting other tests on a shared server.
std::string UniqueZkPath(const std::string& prefix);

struct ZkAdminSession;

// Administrative client straight on the ZooKeeper C library: creates, changes
// and deletes nodes, and can end a session from outside.
class ZkAdmin {
 public:
  // Connects and waits (up to five seconds) for the session; aborts the test
  // program when that fails, since nothing can be tested without it.
  explicit ZkAdmin(const std::string& connectString);
  ~ZkAdmin();
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;

  // Creates `path` with `data`, and every missing parent (empty). Returns the
  // C client's result code (0 on success).
  int Create(const std::string& path, const std::string& data = "");
  int Set(const std::string& path, const std::string& data);
  // Deletes `path` and everything under it.
  int DeleteTree(const std::string& path);

  // Ends the session `sessionId` (with its password) the way a server ends an
  // expired one: a second handle attaches to the session and closes it, and
  // the original handle learns on its next contact that its session expired.
  // When the original handle wins the session back before the close (a race
  // the server allows), the trick is repeated until `expired` holds; false
  // when it never does.
  static bool ExpireSession(const std::string& connectString, int64_t sessionId, const std::string& password,
                            const std::function<bool()>& expired);

 private:
  std::unique_ptr<ZkAdminSession> handle_;
};

// The payload of one server instance under a service node, as the registry
// writes it: a `NameNodeContent` message.
std::string NameNodePayload(const std::string& ip, uint32_t port);

}  // namespace agent::testing
